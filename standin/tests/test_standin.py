"""Tests of the in-memory vesk_node stand-in's working behaviour."""

from __future__ import annotations

from typing import Generic, TypeVar

import pytest
from pydantic import BaseModel

from vesk_node import (
    ActionResponse,
    EmptyConfig,
    FieldContract,
    InvalidLifecycleTransitionError,
    LifecycleState,
    Node,
    NodeOperationError,
    ObservationStep,
    OverflowPolicy,
    PayloadContract,
    PayloadValidationError,
    PortError,
    PortNotBoundError,
    RobotCommand,
    RobotStep,
    TeleopRequest,
    ValueKind,
)
from vesk_node.codec import UnsupportedWireValueError, decode_message, encode_message
from vesk_node.port import validate_payload
from vesk_node.testing import InMemoryRequest, InMemoryStream

ConfigT = TypeVar("ConfigT", bound=BaseModel)

SCALAR = FieldContract(kind=ValueKind.SCALAR)
XY = PayloadContract(fields={"x": SCALAR, "y": SCALAR})


def make_node() -> Node[EmptyConfig]:
    return Node(config_type=EmptyConfig)


# -- stream output ------------------------------------------------------------


@pytest.mark.parametrize(
    "payload",
    [{"x": 1}, {"x": 1, "y": 2, "z": 3}, {}, [("x", 1), ("y", 2)], None],
    ids=["missing", "unexpected", "empty", "not-a-mapping", "none"],
)
def test_publish_refuses_payload_off_contract(payload):
    port = make_node().declare_stream_output("out", payload_contract=XY)
    sent = []
    port.bind(type("Recorder", (), {"send": lambda self, m: sent.append(m)})())
    with pytest.raises(PayloadValidationError, match="'out'"):
        port.publish(timestamp_ns=5, payload=payload)
    assert port.published == [] and sent == []


def test_publish_records_and_forwards_message():
    port = make_node().declare_stream_output("out", payload_contract=XY)
    sent = []
    port.bind(type("Recorder", (), {"send": lambda self, m: sent.append(m)})())
    message = port.publish(timestamp_ns=-3, payload={"y": 2, "x": 1})
    assert (message.port, message.timestamp_ns, dict(message.payload)) == (
        "out",
        -3,
        {"x": 1, "y": 2},
    )
    assert port.published == [message] and sent == [message]


# -- callback input -----------------------------------------------------------


@pytest.mark.parametrize(
    ("overflow", "kept"),
    [(OverflowPolicy.DROP_OLDEST, [2, 3]), (OverflowPolicy.DROP_NEWEST, [1, 2])],
)
def test_callback_input_overflow(overflow, kept):
    seen = []
    port = make_node().declare_callback_input(
        "in", payload_contract=XY, capacity=2, overflow=overflow, callback=seen.append
    )
    out = make_node().declare_stream_output("out", payload_contract=XY)
    for t in (1, 2, 3):
        port.deliver(out.publish(timestamp_ns=t, payload={"x": t, "y": t}))
    assert port.dropped == 1
    assert port.dispatch() == 2
    assert [r.message.timestamp_ns for r in seen] == kept
    assert all(r.port == "in" for r in seen)
    assert port.dispatch() == 0


@pytest.mark.parametrize("capacity", [0, -1, 1.5, True, None])
def test_callback_input_needs_positive_int_capacity(capacity):
    with pytest.raises(PortError, match="capacity"):
        make_node().declare_callback_input(
            "in",
            payload_contract=XY,
            capacity=capacity,
            overflow=OverflowPolicy.DROP_OLDEST,
            callback=print,
        )


def test_port_names_are_unique_per_node():
    node = make_node()
    node.declare_stream_output("p", payload_contract=XY)
    with pytest.raises(PortError, match="already declared"):
        node.declare_request_server("p", request=XY, response=XY, handler=dict)
    assert list(node.ports) == ["p"]


# -- request server -----------------------------------------------------------


def test_request_server_round_trip():
    calls = []

    def handler(payload):
        calls.append(payload)
        return {"x": payload["x"] + 1, "y": payload["y"] * 2}

    port = make_node().declare_request_server("srv", request=XY, response=XY, handler=handler)
    assert port.handle({"x": 1, "y": 3}) == {"x": 2, "y": 6}
    assert calls == [{"x": 1, "y": 3}]


@pytest.mark.parametrize(
    ("request_payload", "reply", "checked"),
    [
        ({"x": 1}, {"x": 1, "y": 1}, "request"),
        ({"x": 1, "y": 1}, {"x": 1}, "reply"),
        ({"x": 1, "y": 1}, [("x", 1), ("y", 1)], "reply"),
        ({"x": 1, "y": 1}, None, "reply"),
    ],
)
def test_request_server_checks_request_and_reply(request_payload, reply, checked):
    calls = []
    port = make_node().declare_request_server(
        "srv", request=XY, response=XY, handler=lambda p: calls.append(p) or reply
    )
    with pytest.raises(PayloadValidationError, match=checked):
        port.handle(request_payload)
    assert len(calls) == (0 if checked == "request" else 1)


def test_request_handler_error_passes_through():
    def handler(payload):
        raise KeyError("boom")

    port = make_node().declare_request_server("srv", request=XY, response=XY, handler=handler)
    with pytest.raises(KeyError, match="boom"):
        port.handle({"x": 1, "y": 2})


# -- in-memory wiring ---------------------------------------------------------


class Producer(Node[ConfigT], Generic[ConfigT]):
    def __init__(self, *, config_type: type[ConfigT]) -> None:
        super().__init__(config_type=config_type)
        self.out = self.declare_stream_output("out", payload_contract=XY)
        self.ask = self.declare_request_client("ask", request=XY, response=XY)


class Consumer(Node[ConfigT], Generic[ConfigT]):
    def __init__(self, *, config_type: type[ConfigT]) -> None:
        super().__init__(config_type=config_type)
        self.received = []
        self.inp = self.declare_callback_input(
            "inp",
            payload_contract=XY,
            capacity=1,
            overflow=OverflowPolicy.DROP_OLDEST,
            callback=self.received.append,
        )
        self.srv = self.declare_request_server(
            "srv", request=XY, response=XY, handler=lambda p: {"x": p["y"], "y": p["x"]}
        )


def test_in_memory_stream_and_request_between_two_nodes():
    producer, consumer = Producer(config_type=EmptyConfig), Consumer(config_type=EmptyConfig)
    assert Producer.__mro__ == (Producer, Node, Generic, object)

    InMemoryStream(producer.out, consumer.inp)
    for t in (10, 20):
        producer.out.publish(timestamp_ns=t, payload={"x": t, "y": 0})
    # delivered and dispatched synchronously: nothing queued, nothing dropped
    assert [r.payload["x"] for r in consumer.received] == [10, 20]
    assert consumer.inp.pending == 0 and consumer.inp.dropped == 0

    with pytest.raises(PortNotBoundError):
        producer.ask.request({"x": 1, "y": 2})
    wire = InMemoryRequest(consumer.srv, producer.ask)
    assert producer.ask.request({"x": 1, "y": 2}) == {"x": 2, "y": 1}
    assert (
        InMemoryRequest(consumer.srv).request({"x": 3, "y": 4})
        == wire.request({"x": 3, "y": 4})
        == {"x": 4, "y": 3}
    )


def test_in_memory_stream_refuses_mismatched_contracts():
    out = make_node().declare_stream_output("out", payload_contract=XY)
    inp = make_node().declare_callback_input(
        "inp",
        payload_contract=PayloadContract(fields={"x": SCALAR}),
        capacity=1,
        overflow=OverflowPolicy.DROP_OLDEST,
        callback=print,
    )
    with pytest.raises(PortError, match="contracts differ"):
        InMemoryStream(out, inp)


# -- control steps ------------------------------------------------------------

OBS = PayloadContract(fields={"image": FieldContract(kind=ValueKind.IMAGE), "q": SCALAR})
ACT = PayloadContract(fields={"dq": SCALAR})


@pytest.mark.parametrize("request_type", [ObservationStep, TeleopRequest])
def test_action_exchange_through_a_request_server(request_type):
    def handler(payload):
        step = request_type.from_payload(payload)
        assert type(step) is request_type and step.observation == {"image": b"jpg", "q": 0.5}
        return ActionResponse(
            step.step_id, {"dq": -step.observation["q"]}, takeover_requested=True
        ).to_payload()

    port = make_node().declare_request_server(
        "action",
        request=request_type.payload_contract(OBS),
        response=ActionResponse.payload_contract(ACT),
        handler=handler,
    )
    reply = port.handle({ObservationStep.STEP_ID_FIELD: 7, "image": b"jpg", "q": 0.5})
    assert reply == {"observation_step_id": 7, "dq": -0.5, "takeover_requested": True}
    assert request_type.STEP_ID_FIELD == "observation_step_id"
    with pytest.raises(PayloadValidationError, match="observation_step_id"):
        request_type.from_payload({"image": b"jpg", "q": 0.5})


@pytest.mark.parametrize(
    ("contract", "payload"),
    [
        (RobotCommand.payload_contract(), RobotCommand("home").to_payload()),
        (RobotCommand.payload_contract(), RobotCommand("move", {"x": 1}).to_payload()),
        (RobotStep.payload_contract(OBS, None), RobotStep(1, {"image": b"", "q": 0}).to_payload()),
        (
            RobotStep.payload_contract(OBS, ACT),
            RobotStep(1, {"image": b"", "q": 0}, {"dq": 1}).to_payload(),
        ),
        (
            ObservationStep.payload_contract(OBS),
            ObservationStep(3, {"image": b"", "q": 0}).to_payload(),
        ),
    ],
)
def test_typed_payloads_fit_their_contracts(contract, payload):
    validate_payload(contract, payload, what="payload")


def test_robot_command_payloads():
    assert RobotCommand.from_payload({"command": "move", "arguments": {"x": 1}}) == RobotCommand(
        "move", {"x": 1}
    )
    assert RobotCommand.response_contract().field_names == ()
    with pytest.raises(PayloadValidationError, match="command"):
        RobotCommand.from_payload({"arguments": {}})


def test_reserved_field_names_are_refused():
    clash = PayloadContract(fields={"observation_step_id": SCALAR})
    for build in (
        ObservationStep.payload_contract,
        TeleopRequest.payload_contract,
        ActionResponse.payload_contract,
    ):
        with pytest.raises(ValueError, match="reserved"):
            build(clash)


# -- lifecycle and codec --------------------------------------------------------


def test_lifecycle_transitions_and_failing_callback():
    started = []
    node = Node(config_type=EmptyConfig, on_start=lambda: started.append(True))
    with pytest.raises(InvalidLifecycleTransitionError):
        node.start()
    node.configure({})
    node.start()
    assert node.state is LifecycleState.RUNNING and started == [True]

    def fail():
        raise RuntimeError("motor offline")

    node.on_stop = fail
    with pytest.raises(NodeOperationError, match="motor offline"):
        node.stop()
    assert node.state is LifecycleState.FAULTED and node.status.fault.message == "motor offline"


def test_codec_round_trip_and_unsupported_value():
    out = make_node().declare_stream_output("out", payload_contract=XY)
    message = out.publish(timestamp_ns=9, payload={"x": 1.5, "y": "text"})
    assert decode_message(encode_message(message)) == message
    with pytest.raises(UnsupportedWireValueError, match="'x'"):
        encode_message(out.publish(timestamp_ns=9, payload={"x": b"raw", "y": None}))
