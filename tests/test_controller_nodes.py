"""PolicyNode, TeleopNode and their base: construction, adapters, action requests.

Robot-command handling of the controllers is covered in test_robot_node,
together with RobotNode's.
"""

from __future__ import annotations

import inspect
import types

import pytest

from vesk_node import ActionResponse, ObservationStep, RobotCommand
from vesk_node.testing import InMemoryRequest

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

STEP = ObservationStep.STEP_ID_FIELD
MISMATCH = "controller response observation_step_id does not match request: expected "
TAKEOVER_REFUSED = "PolicyNode cannot request teleop takeover"
CONTROLLERS = {facade.PolicyNode: "ObservationStep", facade.TeleopNode: "TeleopRequest"}
controller = pytest.mark.parametrize("cls", CONTROLLERS, ids=lambda c: c.__name__)
all_three = pytest.mark.parametrize(
    "cls", [facade.PolicyNode, facade.TeleopNode, facade._ControllerNodeBase], ids=lambda c: c.__name__)


class Reply:
    """A controller reply that records what the facade reads of it.

    ``ids`` are the values of successive reads of ``observation_step_id`` (the
    last one repeats).
    """

    def __init__(self, *ids, takeover=False, events=None):
        self.ids = ids
        self.id_reads = 0
        self.takeover = takeover
        self.takeover_reads = 0
        self.payload = {"reply": object()}
        self.events = [] if events is None else events

    @property
    def observation_step_id(self):
        self.events.append("observation_step_id")
        value = self.ids[min(self.id_reads, len(self.ids) - 1)]
        self.id_reads += 1
        return value

    @property
    def takeover_requested(self):
        self.events.append("takeover_requested")
        self.takeover_reads += 1
        return self.takeover

    def to_payload(self, *args, **kwargs):
        self.events.append("to_payload")
        assert (args, kwargs) == ((), {})
        return self.payload


class Raw(facade._ControllerNodeBase):
    """A controller built directly on the base: its handler gets raw payloads."""


def node_answering(cls, reply, **overrides):
    """A node of ``cls`` whose handler answers every request with ``reply``."""
    return build(cls, handler=lambda request: reply, **overrides)


# --------------------------------------------------------------------------
# Construction
# --------------------------------------------------------------------------


@controller
def test_controller_constructor_derives_the_request_contract_then_builds_the_base(cls, monkeypatch):
    rec = Recorder(cls, real_ports=False)
    derived = object()
    step_class = CONTROLLERS[cls]

    def payload_contract(*args, **kwargs):
        rec.calls.append(types.SimpleNamespace(name="payload_contract", args=args, kwargs=kwargs))
        return derived

    other = "TeleopRequest" if step_class == "ObservationStep" else "ObservationStep"
    monkeypatch.setattr(getattr(facade, step_class), "payload_contract", payload_contract)
    monkeypatch.setattr(getattr(facade, other), "payload_contract", None)  # must not be used
    callbacks = {name: Counter() for name in LIFECYCLE}
    observation, action, handler, command_handler = contract("x"), contract("a"), Counter(), Counter()
    node = rec.build(observation_contract=observation, action_contract=action, handler=handler,
                     command_handler=command_handler, **callbacks)

    assert rec.names[:3] == ["payload_contract", "_ControllerNodeBase.__init__", "Node.__init__"]
    assert rec.calls[0].args == (observation,) and rec.calls[0].kwargs == {}
    base = rec.calls[1]
    assert base.args == ()
    adapter = base.kwargs["handler"]
    assert adapter is not handler and adapter is node._handler
    assert_same_objects(base.kwargs, {
        "config_type": Config, "request_contract": derived, "action_contract": action,
        "handler": adapter, "command_handler": command_handler, **callbacks,
    })
    assert_same_objects(rec.calls[2].kwargs, {"config_type": Config, **callbacks})


@controller
def test_request_contract_error_comes_before_the_base_constructor(cls, monkeypatch):
    error = ValueError("reserved field")

    def refuse(observation_contract):
        raise error

    monkeypatch.setattr(getattr(facade, CONTROLLERS[cls]), "payload_contract", refuse)
    rec = Recorder(cls)
    with pytest.raises(ValueError) as info:
        rec.build()
    assert info.value is error and rec.calls == []


@all_three
def test_base_declares_the_action_server_then_the_command_server(cls, monkeypatch):
    response_for = {}

    def response_contract(action_contract):
        response_for[id(action_contract)] = object()
        return response_for[id(action_contract)]

    monkeypatch.setattr(facade.ActionResponse, "payload_contract", response_contract)
    action, command_handler = contract("a"), Counter()
    rec = Recorder(cls, real_ports=False)
    node = rec.build(action_contract=action, command_handler=command_handler)
    assert rec.names[-2:] == ["declare_request_server", "declare_request_server"]
    action_server, command_server = rec.calls[-2:]

    assert action_server.args == ("action",)
    assert action_server.keywords == ["request", "response", "handler"]
    assert action_server.kwargs["response"] is response_for[id(action)]
    handler = action_server.kwargs["handler"]
    assert type(handler) is types.MethodType
    assert handler.__self__ is node and handler.__func__ is facade._ControllerNodeBase._handle_action

    assert command_server.args == ("robot_command",)
    assert command_server.keywords == ["request", "response", "handler"]
    assert command_server.kwargs["request"] == RobotCommand.payload_contract()
    assert command_server.kwargs["response"] == RobotCommand.response_contract()
    handler = command_server.kwargs["handler"]
    assert handler.__self__ is node and handler.__func__ is facade._ControllerNodeBase._handle_robot_command

    assert "_handler" in action_server.attrs and "_command_handler" not in action_server.attrs
    assert command_server.attrs["_command_handler"] is command_handler
    assert command_server.attrs["action"] is action_server.result
    assert (node.action, node.robot_command) == (action_server.result, command_server.result)


def test_base_passes_the_request_contract_unchanged():
    request = ObservationStep.payload_contract(contract("x"))
    rec = Recorder(Raw)
    node = rec.build(request_contract=request)
    assert rec.named("declare_request_server")[0].kwargs["request"] is request
    assert node.action.request_contract is request
    assert node._handler is not None


def test_response_contract_error_stops_after_the_handler_was_stored(monkeypatch):
    error = ValueError("clash")

    def refuse(action_contract):
        raise error

    monkeypatch.setattr(facade.ActionResponse, "payload_contract", refuse)
    rec = Recorder(facade.PolicyNode)
    with pytest.raises(ValueError) as info:
        rec.build()
    assert info.value is error
    node = rec.instance
    assert callable(node._handler) and node.ports == {}
    assert not hasattr(node, "action") and not hasattr(node, "_command_handler")


@all_three
def test_subclass_overrides_of_the_request_handlers_are_registered(cls):
    class Custom(cls):
        def _handle_action(self, payload):
            return {}

        def _handle_robot_command(self, payload):
            return {}

    node = build(Custom)
    assert node.action.handler.__func__ is Custom._handle_action
    assert node.robot_command.handler.__func__ is Custom._handle_robot_command
    assert node.action.handler.__self__ is node is node.robot_command.handler.__self__


# --------------------------------------------------------------------------
# Request adapters
# --------------------------------------------------------------------------


@controller
def test_adapter_is_a_plain_lambda_closing_over_the_handler(cls):
    handler = Counter()
    first, second = build(cls, handler=handler), build(cls, handler=handler)
    adapter = first._handler
    assert adapter.__name__ == "<lambda>"
    assert adapter.__qualname__ == f"{cls.__name__}.__init__.<locals>.<lambda>"
    assert adapter.__module__ == "vesk_sdk.node.facade"
    assert adapter.__globals__ is vars(facade)
    assert (adapter.__defaults__, adapter.__kwdefaults__, adapter.__doc__) == (None, None, None)
    assert adapter.__annotations__ == {}
    assert str(inspect.signature(adapter)) == "(payload)"
    assert [cell.cell_contents for cell in adapter.__closure__] == [handler]
    assert adapter.__code__.co_freevars == ("handler",)
    assert adapter.__code__.co_varnames[:1] == ("payload",) and adapter.__code__.co_argcount == 1
    assert second._handler is not adapter
    assert repr(adapter).startswith(f"<function {cls.__name__}.__init__.<locals>.<lambda> at 0x")


@controller
def test_adapter_builds_the_typed_request_and_returns_the_handlers_result(cls, monkeypatch):
    result = object()  # returned unchecked, even though it is no ActionResponse
    handler = Counter(result)
    node = build(cls, handler=handler)
    payload = {STEP: 4, "x": 1.0}
    assert node._handler(payload) is result
    ((typed,), kwargs), = handler.calls
    assert kwargs == {}
    assert type(typed) is getattr(facade, CONTROLLERS[cls])
    assert (typed.step_id, typed.observation) == (4, {"x": 1.0})

    made = object()
    fake = types.SimpleNamespace(from_payload=Counter(made), STEP_ID_FIELD=STEP)
    monkeypatch.setattr(facade, CONTROLLERS[cls], fake)  # looked up when the request comes
    assert node._handler(payload=payload) is result
    assert fake.from_payload.calls == [((payload,), {})]
    assert handler.calls[-1] == ((made,), {})


@controller
def test_adapter_passes_from_payload_errors_through(cls):
    handler = Counter()
    node = build(cls, handler=handler)
    with pytest.raises(Exception) as expected:
        getattr(facade, CONTROLLERS[cls]).from_payload("not a mapping")
    with pytest.raises(type(expected.value)) as info:
        node._handle_action("not a mapping")
    assert str(info.value) == str(expected.value) and handler.calls == []


# --------------------------------------------------------------------------
# Action requests
# --------------------------------------------------------------------------


@all_three
def test_matching_reply_runs_the_steps_in_order_and_returns_the_payload_itself(cls):
    events = []

    class Watched(cls):
        def _validate_response(self, response):
            events.append(("validate", response))
            return "ignored"

    reply = Reply(3, events=events)

    def handler(request):
        events.append("handler")
        return reply

    node = build(Watched, handler=handler)
    assert node._handle_action({STEP: 3, "x": 0}) is reply.payload
    assert events == ["handler", "observation_step_id", ("validate", reply), "to_payload"]


class Contrary(int):
    """An int whose ``!=`` says the opposite of its value's."""

    def __ne__(self, other):
        return not int.__ne__(self, other)


BIG = 10**20
STEP_IDS = [
    (7, (7,), None),
    (-5, (-5,), None),
    (BIG, (int(str(BIG)),), None),  # equal, distinct objects
    (BIG, (BIG + 1,), f"{BIG}, received {BIG + 1}"),
    (7, (Contrary(7),), "7, received 7"),
    (Contrary(7), (7,), "7, received 7"),
    (Contrary(7), (Contrary(8),), None),
    (7, (7.0,), None),
    (True, (1,), None),
    (7, (8,), "7, received 8"),
    (7, ("7",), "7, received 7"),
    ("7", (7,), "7, received 7"),
    ("left", ("right",), "left, received right"),
    (5, (6, 9), "5, received 9"),
    (5, (5, 9), None),
    (None, (0,), "None, received 0"),
]


@all_three
@pytest.mark.parametrize(("request_id", "reply_ids", "message"), STEP_IDS,
                         ids=[f"{r!r}-vs-{i!r}" for r, i, _ in STEP_IDS])
def test_step_id_check(cls, request_id, reply_ids, message):
    reply = Reply(*reply_ids)
    node = node_answering(cls, reply)
    if message is None:
        assert node._handle_action({STEP: request_id}) is reply.payload
        assert reply.id_reads == 1
    else:
        with pytest.raises(ValueError) as info:
            node._handle_action({STEP: request_id})
        assert info.value.args == (MISMATCH + message,)
        assert reply.id_reads == 2 and "to_payload" not in reply.events


class Tagged:
    """A step id that records comparisons and renders through ``__format__``."""

    log: list = []

    def __init__(self, tag, ne=False, text=None):
        self.tag, self.ne, self.text = tag, ne, text

    def __ne__(self, other):
        Tagged.log.append(("ne", self.tag, getattr(other, "tag", other)))
        if isinstance(self.ne, BaseException):
            raise self.ne
        return self.ne

    __eq__ = None  # the facade must use !=
    __hash__ = object.__hash__

    def __format__(self, spec):
        Tagged.log.append(("format", self.tag, spec))
        if isinstance(self.text, BaseException):
            raise self.text
        return self.text if self.text is not None else f"<{self.tag}>"

    def __str__(self):
        return "str-is-not-used"


@pytest.fixture
def tagged():
    Tagged.log = []
    return Tagged


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def test_reply_id_is_the_left_operand_of_not_equal(tagged):
    node = node_answering(facade.PolicyNode, Reply(tagged("reply")))
    node._handle_action({STEP: tagged("request")})
    assert tagged.log == [("ne", "reply", "request")]


@pytest.mark.parametrize(
    ("ne", "passes"),
    [([], True), ([0], False), (0, True), ("", True), (Truthy(False), True), (Truthy(True), False)],
    ids=["empty list", "non-empty list", "zero", "empty text", "falsy object", "truthy object"],
)
def test_comparison_result_decides_by_its_truth(tagged, ne, passes):
    reply = Reply(tagged("reply", ne=ne))
    node = node_answering(facade.TeleopNode, reply)
    if passes:
        assert node._handle_action({STEP: tagged("request")}) is reply.payload
    else:
        with pytest.raises(ValueError) as info:
            node._handle_action({STEP: tagged("request")})
        assert str(info.value) == MISMATCH + "<request>, received <reply>"
        assert tagged.log[1:] == [("format", "request", ""), ("format", "reply", "")]


@pytest.mark.parametrize("where", ["comparison", "truth"])
def test_errors_of_the_comparison_pass_through_before_any_message(tagged, where):
    error = ArithmeticError(where)
    ne = error if where == "comparison" else Truthy(error)
    node = node_answering(facade.PolicyNode, Reply(tagged("reply", ne=ne)))
    with pytest.raises(ArithmeticError) as info:
        node._handle_action({STEP: tagged("request")})
    assert info.value is error
    assert [entry[0] for entry in tagged.log] == ["ne"]


@pytest.mark.parametrize("failing", ["request", "reply"])
def test_errors_while_rendering_an_id_pass_through(tagged, failing):
    error = UnicodeError(failing)
    texts = {failing: error}
    reply = Reply(tagged("reply", ne=True, text=texts.get("reply")))
    node = node_answering(facade.PolicyNode, reply)
    with pytest.raises(UnicodeError) as info:
        node._handle_action({STEP: tagged("request", text=texts.get("request"))})
    assert info.value is error
    assert reply.id_reads == (1 if failing == "request" else 2)


@pytest.mark.parametrize("payload_kind", ["dict", "custom mapping"])
def test_payload_without_the_step_id_fails_after_the_handler_ran_once(payload_kind):
    error = LookupError("no step id")

    class Strict(dict):
        def __getitem__(self, key):
            raise error

    handler = Counter(Reply(1))
    node = build(Raw, handler=handler)
    payload = {"x": 1} if payload_kind == "dict" else Strict({STEP: 1})
    with pytest.raises(LookupError) as info:
        node._handle_action(payload)
    if payload_kind == "dict":
        assert type(info.value) is KeyError and info.value.args == (STEP,)
    else:
        assert info.value is error
    assert len(handler.calls) == 1 and handler.calls[0][0][0] is payload
    assert handler.result.id_reads == 0 and handler.result.events == []


@pytest.mark.parametrize("cls", [facade.PolicyNode, facade.TeleopNode, Raw], ids=lambda c: c.__name__)
def test_step_id_field_comes_from_observation_step_at_every_call(cls, monkeypatch):
    class FakeStep:
        STEP_ID_FIELD = "obs_id"

        @staticmethod
        def from_payload(payload):
            return payload

    class FakeTeleop(FakeStep):
        STEP_ID_FIELD = "teleop_id"

    node = build(cls, handler=lambda request: Reply(request["answer"]))
    monkeypatch.setattr(facade, "ObservationStep", FakeStep)
    monkeypatch.setattr(facade, "TeleopRequest", FakeTeleop)
    assert node._handle_action({"obs_id": 2, "answer": 2}) is not None
    with pytest.raises(ValueError, match=r"expected 2, received 3$"):
        node._handle_action({"obs_id": 2, "answer": 3})
    monkeypatch.setattr(FakeStep, "STEP_ID_FIELD", "renamed")
    with pytest.raises(KeyError, match="renamed"):
        node._handle_action({"obs_id": 2, "answer": 2})
    monkeypatch.delattr(FakeStep, "STEP_ID_FIELD")
    with pytest.raises(AttributeError, match="STEP_ID_FIELD"):
        node._handle_action({"obs_id": 2, "answer": 2})


def test_handler_is_read_at_every_call():
    node = build(facade.PolicyNode)
    reply = Reply(1)
    replacement = Counter(reply)
    node._handler = replacement
    payload = {STEP: 1}
    assert node._handle_action(payload) is reply.payload
    assert replacement.calls == [((payload,), {})]


def test_handler_error_stops_before_the_step_id_is_read():
    error = RuntimeError("policy crashed")

    class Untouchable(dict):
        def __getitem__(self, key):
            raise AssertionError("the step id was read")

    def handler(request):
        raise error

    node = build(Raw, handler=handler)
    with pytest.raises(RuntimeError) as info:
        node._handle_action(Untouchable())
    assert info.value is error


def test_reply_without_a_step_id_raises_attribute_error():
    node = node_answering(facade.TeleopNode, object())
    with pytest.raises(AttributeError, match="observation_step_id"):
        node._handle_action({STEP: 1})


@pytest.mark.parametrize("failing", ["_validate_response", "to_payload"])
def test_errors_after_the_check_pass_through(failing):
    error = PermissionError(failing)

    class Failing(Reply):
        def to_payload(self):
            raise error

    class Custom(facade.TeleopNode):
        def _validate_response(self, response):
            if failing == "_validate_response":
                raise error

    reply = Failing(1) if failing == "to_payload" else Reply(1)
    with pytest.raises(PermissionError) as info:
        node_answering(Custom, reply)._handle_action({STEP: 1})
    assert info.value is error
    assert "to_payload" not in reply.events


@all_three
def test_validate_response_is_looked_up_at_every_call(cls):
    """Replaced on a subclass, shadowed on the instance and restored, after calls that ran the
    kit's own check."""
    seen = []

    class Sub(cls):
        pass

    reply = Reply(1)
    node = node_answering(Sub, reply)
    request = {STEP: 1}
    for _ in range(2):
        assert node._handle_action(request) is reply.payload

    def on_class(self, response):
        seen.append(("class", self, response))

    def on_instance(response):
        seen.append(("instance", response))

    Sub._validate_response = on_class
    assert node._handle_action(request) is reply.payload
    node._validate_response = on_instance
    assert node._handle_action(request) is reply.payload
    del node._validate_response
    assert node._handle_action(request) is reply.payload
    del Sub._validate_response
    assert node._handle_action(request) is reply.payload
    assert seen == [("class", node, reply), ("instance", reply), ("class", node, reply)]
    own = vars(cls).get("_validate_response")
    cls._validate_response = lambda self, response: seen.append("base")
    try:
        assert node._handle_action(request) is reply.payload
        assert seen[-1] == "base"
    finally:
        if own is None:
            del cls._validate_response
        else:
            cls._validate_response = own
    assert node._handle_action(request) is reply.payload and len(seen) == 4


def test_teleop_subclass_validation_runs_for_every_reply():
    seen = []

    class Checked(facade.TeleopNode):
        def _validate_response(self, response):
            seen.append(response)

    replies = [Reply(1), Reply(2)]
    node = build(Checked, handler=lambda request: replies[request.step_id - 1])
    assert [node._handle_action({STEP: i}) for i in (1, 2)] == [r.payload for r in replies]
    assert seen == replies


# --------------------------------------------------------------------------
# Takeover
# --------------------------------------------------------------------------

TAKEOVERS = [
    (True, True), (False, False), (None, False), (0, False), ([], False), ("", False), ({}, False),
    ([0], True), ("no", True), (1, True), (Truthy(True), True), (Truthy(False), False),
]


@pytest.mark.parametrize(("takeover", "requested"), TAKEOVERS, ids=[repr(t) for t, _ in TAKEOVERS])
def test_policy_refuses_takeover_by_truth_and_teleop_accepts_it(takeover, requested):
    policy_reply = Reply(5, takeover=takeover)
    policy = node_answering(facade.PolicyNode, policy_reply)
    if requested:
        with pytest.raises(ValueError) as info:
            policy._handle_action({STEP: 5})
        assert info.value.args == (TAKEOVER_REFUSED,)
        assert "to_payload" not in policy_reply.events
    else:
        assert policy._handle_action({STEP: 5}) is policy_reply.payload
    assert policy_reply.takeover_reads == 1

    teleop_reply = Reply(5, takeover=takeover)
    assert node_answering(facade.TeleopNode, teleop_reply)._handle_action({STEP: 5}) is teleop_reply.payload
    assert teleop_reply.takeover_reads == 0


def test_step_id_check_comes_before_the_takeover_refusal():
    reply = Reply(6, takeover=True)
    with pytest.raises(ValueError) as info:
        node_answering(facade.PolicyNode, reply)._handle_action({STEP: 5})
    assert str(info.value) == MISMATCH + "5, received 6"
    assert reply.takeover_reads == 0


@pytest.mark.parametrize("problem", ["missing", "truth fails"])
def test_takeover_errors_pass_through(problem):
    error = OverflowError("flag")

    class NoFlag:
        observation_step_id = 1

    reply = NoFlag() if problem == "missing" else Reply(1, takeover=Truthy(error))
    node = node_answering(facade.PolicyNode, reply)
    if problem == "missing":
        with pytest.raises(AttributeError, match="takeover_requested"):
            node._handle_action({STEP: 1})
    else:
        with pytest.raises(OverflowError) as info:
            node._handle_action({STEP: 1})
        assert info.value is error


def test_base_validation_does_nothing_with_the_reply():
    class Untouchable:
        def __getattribute__(self, name):
            raise AssertionError(f"reply was read: {name}")

    node = build(facade.TeleopNode)
    assert facade._ControllerNodeBase._validate_response(node, Untouchable()) is None
    assert facade.PolicyNode._validate_response(node, Reply(1)) is None


def test_class_on_the_base_gets_raw_payloads_and_may_request_takeover():
    payload = {STEP: 9, "x": 1}
    reply = Reply(9, takeover=True)
    handler = Counter(reply)
    node = build(Raw, handler=handler)
    assert node._handler is handler
    assert node._handle_action(payload) is reply.payload
    assert handler.calls[0][0][0] is payload
    with pytest.raises(ValueError, match=r"expected 8, received 9$"):
        node._handle_action({STEP: 8})


# --------------------------------------------------------------------------
# End to end through the runtime's request servers
# --------------------------------------------------------------------------


def test_policy_answers_action_requests_through_the_runtime():
    steps = []

    def policy(step):
        steps.append(step)
        return ActionResponse(step.step_id, {"a": step.observation["x"] * 2})

    node = build(facade.PolicyNode, observation_contract=contract("x"), action_contract=contract("a"),
                 handler=policy)
    wire = InMemoryRequest(node.action)
    assert wire.request({STEP: 3, "x": 1.5}) == {STEP: 3, "a": 3.0, "takeover_requested": False}
    assert steps == [ObservationStep(step_id=3, observation={"x": 1.5})]
    assert list(node.action.request_contract.fields) == [STEP, "x"]
    assert list(node.action.response_contract.fields) == [STEP, "a", "takeover_requested"]


def test_teleop_takeover_reaches_the_requester_and_policy_takeover_fails():
    def takeover(request):
        return ActionResponse(request.step_id, {"a": 0}, takeover_requested=True)

    teleop = build(facade.TeleopNode, handler=takeover)
    assert InMemoryRequest(teleop.action).request({STEP: 1, "x": 0})["takeover_requested"] is True
    policy = build(facade.PolicyNode, handler=takeover)
    with pytest.raises(ValueError, match=f"^{TAKEOVER_REFUSED}$"):
        InMemoryRequest(policy.action).request({STEP: 1, "x": 0})
