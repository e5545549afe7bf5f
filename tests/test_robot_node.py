"""RobotNode: its three ports, and robot-command handling.

The robot-command handler is shared in behaviour with the controller nodes,
so its tests run on RobotNode, PolicyNode and TeleopNode alike.
``publish_observation`` is covered with SensorNode in test_producer_nodes.
"""

from __future__ import annotations

import types

import pytest

from vesk_node import OverflowPolicy, RobotCommand
from vesk_node.testing import InMemoryRequest, InMemoryStream

import vesk_sdk.node.facade as facade
from facade_fixtures import facade_namespace_kept  # noqa: F401 (autouse)
from facade_fixtures import (
    LIFECYCLE,
    Config,
    Counter,
    Recorder,
    assert_same_objects,
    build,
    contract,
)


class FakeRobotCommand:
    """Stands in for the runtime's RobotCommand; records ``from_payload``."""

    request_contract = contract("command")
    response_contract_ = contract()

    def __init__(self):
        self.from_payload_calls = []
        self.made = []

    def from_payload(self, payload):
        self.from_payload_calls.append(payload)
        self.made.append(object())
        return self.made[-1]

    def payload_contract(self):
        return self.request_contract

    def response_contract(self):
        return self.response_contract_


@pytest.fixture
def fake_command(monkeypatch):
    fake = FakeRobotCommand()
    monkeypatch.setattr(facade, "RobotCommand", fake)
    return fake


# --------------------------------------------------------------------------
# Construction
# --------------------------------------------------------------------------


def test_base_construction_gets_only_the_six_node_keywords():
    callbacks = {name: Counter() for name in LIFECYCLE}
    rec = Recorder(facade.RobotNode)
    rec.build(input_capacity=3, **callbacks)
    first = rec.calls[0]
    assert first.name == "Node.__init__" and first.args == ()
    assert_same_objects(first.kwargs, {"config_type": Config, **callbacks})


def test_declares_output_input_and_command_server_in_order():
    observation, action = contract("x"), contract("a")
    action_handler, command_handler = Counter(), Counter()
    rec = Recorder(facade.RobotNode)
    node = rec.build(observation_contract=observation, action_contract=action,
                     action_handler=action_handler, command_handler=command_handler)
    assert rec.names == ["Node.__init__", "declare_stream_output", "declare_callback_input",
                         "declare_request_server"]
    output, action_input, server = rec.calls[1:]

    assert output.args == ("robot_observation",)
    assert_same_objects(output.kwargs, {"payload_contract": observation})

    assert action_input.args == ("action_command",)
    assert_same_objects(action_input.kwargs, {"payload_contract": action, "capacity": 1,
                                              "overflow": OverflowPolicy.DROP_OLDEST,
                                              "callback": action_handler})

    assert server.args == ("robot_command",)
    assert server.keywords == ["request", "response", "handler"]
    assert server.kwargs["request"] == RobotCommand.payload_contract()
    assert server.kwargs["response"] == RobotCommand.response_contract()
    handler = server.kwargs["handler"]
    assert type(handler) is types.MethodType
    assert handler.__self__ is node and handler.__func__ is facade.RobotNode._handle_robot_command

    # each attribute is set by the step that makes it, the command handler first
    assert output.attrs["_command_handler"] is command_handler
    assert "robot_observation" not in output.attrs
    assert action_input.attrs["robot_observation"] is output.result
    assert "action_command" not in action_input.attrs
    assert server.attrs["action_command"] is action_input.result
    assert (node.robot_observation, node.action_command, node.robot_command) == (
        output.result, action_input.result, server.result)
    assert not hasattr(node, "action_handler") and not hasattr(node, "input_capacity")


@pytest.mark.parametrize("capacity", [0, -1, 2.5, "many", True, None], ids=repr)
def test_input_capacity_reaches_the_runtime_unchanged(capacity):
    rec = Recorder(facade.RobotNode, real_ports=False)
    rec.build(input_capacity=capacity)
    assert rec.named("declare_callback_input")[0].kwargs["capacity"] is capacity


def test_overflow_policy_is_looked_up_at_construction(monkeypatch):
    marker = object()
    monkeypatch.setattr(facade, "OverflowPolicy", types.SimpleNamespace(DROP_OLDEST=marker))
    rec = Recorder(facade.RobotNode, real_ports=False)
    rec.build()
    assert rec.named("declare_callback_input")[0].kwargs["overflow"] is marker


def test_missing_overflow_member_stops_after_the_output_was_declared(monkeypatch):
    monkeypatch.setattr(facade, "OverflowPolicy", types.SimpleNamespace())
    command_handler = Counter()
    rec = Recorder(facade.RobotNode)
    with pytest.raises(AttributeError, match="DROP_OLDEST"):
        rec.build(command_handler=command_handler)
    node = rec.instance
    assert rec.names == ["Node.__init__", "declare_stream_output"]
    assert node._command_handler is command_handler
    assert list(node.ports) == ["robot_observation"] and node.robot_observation is node.ports["robot_observation"]
    assert not hasattr(node, "action_command")


def test_robot_command_is_read_afresh_for_each_contract(monkeypatch):
    request, response = object(), object()

    class Second:
        @staticmethod
        def response_contract():
            return response

    class First:
        @staticmethod
        def payload_contract():
            monkeypatch.setattr(facade, "RobotCommand", Second)
            return request

        @staticmethod
        def response_contract():
            raise AssertionError("the first RobotCommand was used twice")

    monkeypatch.setattr(facade, "RobotCommand", First)
    rec = Recorder(facade.RobotNode, real_ports=False)
    rec.build()
    server = rec.named("declare_request_server")[0]
    assert server.kwargs["request"] is request and server.kwargs["response"] is response


def test_errors_of_the_command_server_pass_through_and_keep_earlier_steps():
    error = OSError("no server")
    rec = Recorder(facade.RobotNode, fail_on="declare_request_server", error=error)
    with pytest.raises(OSError) as info:
        rec.build()
    assert info.value is error
    node = rec.instance
    assert list(node.ports) == ["robot_observation", "action_command"]
    assert hasattr(node, "action_command") and not hasattr(node, "robot_command")


def test_subclass_override_of_the_command_handler_is_registered():
    class Custom(facade.RobotNode):
        def _handle_robot_command(self, payload):
            return {}

    node = build(Custom)
    assert node.robot_command.handler.__func__ is Custom._handle_robot_command
    assert node.robot_command.handler.__self__ is node


def test_robot_publishes_observations_on_its_own_port():
    node = build(facade.RobotNode, observation_contract=contract("joint"))
    message = node.publish_observation({"joint": 0.5}, timestamp_ns=7)
    assert message is node.robot_observation.published[-1]
    assert message.port == "robot_observation"


# --------------------------------------------------------------------------
# Robot commands (RobotNode and the controller nodes)
# --------------------------------------------------------------------------

COMMAND_NODES = [facade.RobotNode, facade.PolicyNode, facade.TeleopNode]
command_node = pytest.mark.parametrize("cls", COMMAND_NODES, ids=lambda c: c.__name__)


@command_node
def test_command_reaches_the_handler_as_a_typed_command(cls, fake_command):
    handler = Counter(result={"ignored": True})
    node = build(cls, command_handler=handler)
    payload = {"command": "home"}
    reply = node._handle_robot_command(payload)
    assert fake_command.from_payload_calls == [payload]
    assert fake_command.from_payload_calls[0] is payload
    assert handler.calls == [((fake_command.made[0],), {})]
    assert type(reply) is dict and reply == {}


@command_node
def test_every_command_gets_a_new_empty_reply(cls, fake_command):
    node = build(cls)
    first = node._handle_robot_command({})
    first["filled"] = 1
    second = node._handle_robot_command({})
    assert second == {} and second is not first


@command_node
def test_command_handler_is_read_at_every_call(cls, fake_command):
    node = build(cls)
    replacement = Counter()
    node._command_handler = replacement
    node._handle_robot_command({"command": "stop"})
    assert replacement.calls == [((fake_command.made[0],), {})]


@command_node
def test_missing_command_handler_fails_before_the_payload_is_read(cls, fake_command):
    node = build(cls)
    del node._command_handler
    with pytest.raises(AttributeError, match="_command_handler"):
        node._handle_robot_command({"command": "stop"})
    assert fake_command.from_payload_calls == []


@command_node
def test_refused_payload_never_reaches_the_handler(cls, monkeypatch):
    error = ValueError("no command")

    class Refusing:
        @staticmethod
        def from_payload(payload):
            raise error

    handler = Counter()
    node = build(cls, command_handler=handler)
    monkeypatch.setattr(facade, "RobotCommand", Refusing)
    with pytest.raises(ValueError) as info:
        node._handle_robot_command({})
    assert info.value is error and handler.calls == []


@command_node
@pytest.mark.parametrize(
    ("handler", "error", "text"),
    [(5, TypeError, "'int' object is not callable"),
     (lambda command: 1 / 0, ZeroDivisionError, "division by zero")],
    ids=["not callable", "raises"],
)
def test_handler_errors_pass_through(cls, handler, error, text, fake_command):
    node = build(cls, command_handler=handler)
    with pytest.raises(error) as info:
        node._handle_robot_command({})
    assert str(info.value) == text


@command_node
def test_command_request_through_the_runtime(cls):
    commands = []
    node = build(cls, command_handler=commands.append)
    wire = InMemoryRequest(node.robot_command)
    assert wire.request({"command": "home", "arguments": {"speed": 2}}) == {}
    assert commands == [RobotCommand("home", {"speed": 2})]


# --------------------------------------------------------------------------
# End to end: a sensor driving a robot's action input, commands over a request
# --------------------------------------------------------------------------


def test_sensor_stream_drives_the_robot_action_handler():
    actions = []
    sensor = build(facade.SensorNode, observation_contract=contract("a"))
    robot = build(facade.RobotNode, action_contract=contract("a"), action_handler=actions.append,
                  input_capacity=2)
    InMemoryStream(sensor.sensor_observation, robot.action_command)
    sensor.publish_observation({"a": 1}, timestamp_ns=10)
    sensor.publish_observation([("a", 2)], timestamp_ns=20)
    assert [(m.payload, m.timestamp_ns, m.port) for m in actions] == [
        ({"a": 1}, 10, "action_command"), ({"a": 2}, 20, "action_command")]
    assert robot.action_command.capacity == 2
    assert robot.action_command.overflow is OverflowPolicy.DROP_OLDEST
