"""No leaks: every hot path, construction, error path and piece of introspection of the kit.

Each case runs many times under ``leakcheck.assert_no_leak``, which fails when memory blocks
pile up or a reference count drifts. The ports are cheap sinks and the runtime's step and
command types are replaced by small fakes in the facade's namespace (its methods look their
globals up at every call), so that the kit's own work dominates what is counted. Imports and
reloads of the compatibility modules run in a fresh interpreter.
"""

from __future__ import annotations

import copy
import inspect
import sys
import traceback
import types
from pathlib import Path

import pytest

from vesk_node import ActionResponse, Node

import vesk_sdk.node.facade as facade
from facade_fixtures import facade_namespace_kept  # noqa: F401 (autouse)
from facade_fixtures import Config, build, contract, required_kwargs
from leakcheck import assert_no_leak
from support import COMPAT_MODULES, run_python

TESTS = Path(__file__).resolve().parent
STEP_FIELD = "observation_step_id"
# Values above the small-int cache, so that their reference counts mean something.
TIMESTAMP = 1_700_000_000_123_456_789
STEP_ID = 10**20 + 7
OTHER_STEP_ID = 10**20 + 8
MISMATCH = "observation_step_id does not match request: expected 100000000000000000007, received "
ON_313 = sys.version_info >= (3, 13)


class Receipt:
    """What a sink port returns for every message."""


class Sink:
    """A stream output that accepts every message and keeps none."""

    def __init__(self) -> None:
        self.receipt = Receipt()

    def publish(self, *, timestamp_ns, payload):
        return self.receipt


class FakeStep:
    """Stands in for ObservationStep and TeleopRequest: the typed request is a fixed object."""

    STEP_ID_FIELD = STEP_FIELD
    request = object()
    contract = contract(STEP_FIELD, "x")

    @classmethod
    def from_payload(cls, payload):
        return cls.request

    @classmethod
    def payload_contract(cls, observation_contract):
        return cls.contract


class FakeCommand:
    """Stands in for RobotCommand."""

    command = object()
    contracts = (contract("command"), contract())

    @classmethod
    def from_payload(cls, payload):
        return cls.command

    @classmethod
    def payload_contract(cls):
        return cls.contracts[0]

    @classmethod
    def response_contract(cls):
        return cls.contracts[1]


class Reply:
    """A controller reply with a fixed payload."""

    def __init__(self, step_id=STEP_ID, takeover=False):
        self.observation_step_id = step_id
        self.takeover_requested = takeover
        self.payload = {STEP_FIELD: step_id, "a": 1.0}

    def to_payload(self):
        return self.payload


class Step:
    """A robot step with a fixed payload."""

    def __init__(self):
        self.payload = {"step_id": STEP_ID}

    def to_payload(self):
        return self.payload


class Raw(facade._ControllerNodeBase):
    """A controller on the base itself: its handler gets the raw request payload."""


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom("raised on purpose")


class Rig:
    """One node of each kind with sink ports; the handlers defer to swappable attributes."""

    def __init__(self, monkeypatch):
        self.reply = Reply()
        self.answer = lambda request: self.reply
        self.on_command = lambda command: None
        self.sensor = build(facade.SensorNode)
        self.camera = build(facade.CameraNode)
        self.robot_step = build(facade.RobotStepNode)
        handlers = {"handler": lambda request: self.answer(request),
                    "command_handler": lambda command: self.on_command(command)}
        self.robot = build(facade.RobotNode, command_handler=handlers["command_handler"])
        self.policy = build(facade.PolicyNode, **handlers)
        self.teleop = build(facade.TeleopNode, **handlers)
        self.raw = build(Raw, **handlers)
        self.sink = Sink()
        for node, port in [(self.sensor, "sensor_observation"), (self.camera, "image"),
                           (self.robot_step, "robot_step"), (self.robot, "robot_observation")]:
            setattr(node, port, self.sink)
        for name in ("ObservationStep", "TeleopRequest"):
            monkeypatch.setattr(facade, name, FakeStep)
        monkeypatch.setattr(facade, "RobotCommand", FakeCommand)
        self.observation = {"x": 1.5}
        self.image = object()
        self.step = Step()
        self.payload = {STEP_FIELD: STEP_ID, "x": 1.5}

    def controller(self, kind):
        return {"policy": self.policy, "teleop": self.teleop, "raw": self.raw}[kind]


@pytest.fixture
def rig(monkeypatch):
    return Rig(monkeypatch)


# --------------------------------------------------------------------------
# Hot paths
# --------------------------------------------------------------------------


def observation_as(kind, rig):
    if kind == "dict":
        return rig.observation
    if kind == "mapping":
        return types.MappingProxyType(rig.observation)
    return [("x", 1.5), ("y", 2.5)]


@pytest.mark.parametrize("node", ["sensor", "robot"])
@pytest.mark.parametrize("kind", ["dict", "mapping", "pairs"])
def test_publish_observation(rig, node, kind):
    observation = observation_as(kind, rig)
    publish = getattr(rig, node).publish_observation
    result = assert_no_leak(publish, observation, timestamp_ns=TIMESTAMP,
                            watch=(rig.sink, rig.sink.receipt, vars(Sink)["publish"]))
    assert result is rig.sink.receipt


def test_camera_publish(rig):
    result = assert_no_leak(rig.camera.publish, rig.image, timestamp_ns=TIMESTAMP,
                            watch=(rig.sink.receipt, vars(Sink)["publish"]))
    assert result is rig.sink.receipt


def test_robot_step_publish(rig):
    result = assert_no_leak(rig.robot_step.publish, rig.step, timestamp_ns=TIMESTAMP,
                            watch=(rig.step.payload, rig.sink.receipt, vars(Sink)["publish"],
                                   vars(Step)["to_payload"]))
    assert result is rig.sink.receipt


@pytest.mark.parametrize("kind", ["policy", "teleop", "raw"])
def test_handle_action(rig, kind):
    node = rig.controller(kind)
    result = assert_no_leak(node._handle_action, rig.payload,
                            watch=(rig.reply, rig.reply.payload, FakeStep.request, node._handler))
    assert result is rig.reply.payload


@pytest.mark.parametrize("kind", ["robot", "policy", "teleop"])
def test_handle_robot_command(rig, kind):
    node = getattr(rig, kind)
    ignored = object()
    rig.on_command = lambda command: ignored
    assert assert_no_leak(node._handle_robot_command, {"command": "home"},
                          watch=(FakeCommand.command, ignored)) == {}


@pytest.mark.parametrize("cls", [facade.PolicyNode, facade.TeleopNode], ids=lambda c: c.__name__)
def test_action_request_through_the_runtime_types(cls):
    """The real step types and request server, as the runtime drives an action request."""

    def handler(request):
        return ActionResponse(request.step_id, {"a": request.observation["x"]})

    node = build(cls, handler=handler)
    payload = {STEP_FIELD: STEP_ID, "x": 1.5}
    reply = assert_no_leak(node.action.handle, payload, watch=(handler,), rounds=4)
    assert reply == {STEP_FIELD: STEP_ID, "a": 1.5, "takeover_requested": False}
    assert assert_no_leak(node.robot_command.handle, {"command": "home"}, rounds=4) == {}


# --------------------------------------------------------------------------
# Construction
# --------------------------------------------------------------------------

NODE_CLASSES = [facade.SensorNode, facade.CameraNode, facade.RobotNode, facade.RobotStepNode,
                facade.PolicyNode, facade.TeleopNode, Raw]
node_class = pytest.mark.parametrize("cls", NODE_CLASSES, ids=lambda c: c.__name__)


def every_keyword(cls):
    """Every parameter of the constructor, by keyword, in parameter order."""
    given = required_kwargs(cls)
    extra = {"action_contract": contract("a"), "input_capacity": 2}
    callback = lambda *args: None  # noqa: E731
    return {name: given.get(name, extra.get(name, callback))
            for name in list(inspect.signature(cls.__init__).parameters)[1:]}


@node_class
@pytest.mark.parametrize("keywords", ["required", "every"])
def test_construction(cls, keywords):
    kwargs = required_kwargs(cls) if keywords == "required" else every_keyword(cls)
    # The base constructor that super() finds, and super itself.
    node = assert_no_leak(cls, rounds=4, calls=60, watch=(super, vars(Node)["__init__"]),
                          **kwargs)
    assert type(node) is cls


# --------------------------------------------------------------------------
# Error paths
# --------------------------------------------------------------------------


class TrickyKeyword(str):
    """A keyword equal to a parameter name whose comparison fails."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("compared on purpose")


SUGGESTION = r"\. Did you mean 'timestamp_ns'\?$" if ON_313 else "$"
# id: rig -> (callable, args, kwargs, expected error text)
ARGUMENT_ERRORS = {
    "positional after self": lambda rig: (
        facade.SensorNode, (Config,), required_kwargs(facade.SensorNode),
        r"takes 1 positional argument but 2 positional arguments \(and 2 keyword-only"),
    "too many positional": lambda rig: (
        rig.sensor.publish_observation, (rig.observation, TIMESTAMP), {},
        r"takes 2 positional arguments but 3 were given"),
    "too many positional and a keyword": lambda rig: (
        rig.camera.publish, (rig.image, TIMESTAMP), {"timestamp_ns": TIMESTAMP},
        r"but 3 positional arguments \(and 1 keyword-only argument\) were given"),
    "missing timestamp": lambda rig: (
        rig.sensor.publish_observation, (rig.observation,), {},
        r"missing 1 required keyword-only argument: 'timestamp_ns'$"),
    "missing two keywords": lambda rig: (
        facade.SensorNode, (), {},
        r"missing 2 required keyword-only arguments: 'config_type' and 'observation_contract'"),
    "missing five keywords": lambda rig: (
        facade.RobotNode, (), {},
        r"missing 5 required keyword-only arguments: 'config_type', .*, and 'command_handler'"),
    "missing positional": lambda rig: (
        rig.robot_step.publish, (), {"timestamp_ns": TIMESTAMP},
        r"missing 1 required positional argument: 'step'"),
    "unknown keyword": lambda rig: (
        rig.policy._handle_action, (), {"payload": rig.payload, "extra": 1},
        r"unexpected keyword argument 'extra'$"),
    "unknown keyword near a parameter": lambda rig: (
        rig.sensor.publish_observation, (rig.observation,), {"timestamp": TIMESTAMP},
        r"unexpected keyword argument 'timestamp'" + SUGGESTION),
    "unknown constructor keyword": lambda rig: (
        facade.CameraNode, (), {"config_typ": Config},
        r"unexpected keyword argument 'config_typ'"),
    "repeated value": lambda rig: (
        rig.sensor.publish_observation, (rig.observation,),
        {"observation": rig.observation, "timestamp_ns": TIMESTAMP},
        r"got multiple values for argument 'observation'"),
}


@pytest.mark.parametrize("case", ARGUMENT_ERRORS)
def test_argument_errors(rig, case):
    action, args, kwargs, text = ARGUMENT_ERRORS[case](rig)
    assert_no_leak(action, *args, raises=TypeError, match=text, **kwargs)


def test_keyword_whose_comparison_raises(rig):
    keyword = TrickyKeyword("timestamp_ns")
    publish, observation = rig.sensor.publish_observation, rig.observation
    # Through a lambda: binding the keyword to a Python function would compare it first.
    assert_no_leak(lambda: publish(observation, **{keyword: TIMESTAMP}), raises=Boom,
                   match="compared", watch=(publish, observation, keyword))


MISSING_GLOBALS = [
    ("SENSOR_OBSERVATION_PORT", "build", facade.SensorNode),
    ("CAMERA_IMAGE_PORT", "build", facade.CameraNode),
    ("ValueKind", "build", facade.CameraNode),
    ("RobotStep", "build", facade.RobotStepNode),
    ("OverflowPolicy", "build", facade.RobotNode),
    ("ROBOT_COMMAND_PORT", "build", facade.RobotNode),
    ("ActionResponse", "build", facade.PolicyNode),
    ("CONTROLLER_ACTION_PORT", "build", facade.TeleopNode),
    ("CAMERA_IMAGE_FIELD", "camera", None),
    ("RobotCommand", "robot", None),
    ("RobotCommand", "policy", None),
    ("ObservationStep", "policy", None),
    ("TeleopRequest", "teleop", None),
    ("ObservationStep", "teleop", None),
]


@pytest.mark.parametrize("name, where, cls", MISSING_GLOBALS,
                         ids=[f"{n}-{w}" for n, w, _ in MISSING_GLOBALS])
def test_missing_global(rig, monkeypatch, name, where, cls):
    if where == "build":
        action, args, kwargs = cls, (), required_kwargs(cls)
    elif where == "camera":
        action, args, kwargs = rig.camera.publish, (rig.image,), {"timestamp_ns": TIMESTAMP}
    elif name == "RobotCommand":
        action, args, kwargs = getattr(rig, where)._handle_robot_command, ({"command": "h"},), {}
    else:
        action, args, kwargs = getattr(rig, where)._handle_action, (rig.payload,), {}
    monkeypatch.delattr(facade, name)
    assert_no_leak(action, *args, raises=NameError, match=f"name '{name}' is not defined",
                   rounds=4 if where == "build" else 6, **kwargs)


class Unequal:
    """A step id whose comparison or rendering fails on purpose."""

    def __init__(self, fail):
        self.fail = fail

    def __ne__(self, other):
        if self.fail == "compare":
            raise Boom("compared on purpose")
        return Truthless() if self.fail == "truth" else True

    __hash__ = object.__hash__

    def __format__(self, spec):
        raise Boom("rendered on purpose")


class Truthless:
    def __bool__(self):
        raise Boom("truth taken on purpose")


def failing_request(rig, case):
    """Sets up one failing request or publish; returns (callable, args, kwargs, error, text)."""
    action = ("policy", rig.policy._handle_action, (rig.payload,), {})
    command = ("robot", rig.robot._handle_robot_command, ({"command": "home"},), {})
    publish = ("sensor", rig.sensor.publish_observation, (rig.observation,),
               {"timestamp_ns": TIMESTAMP})
    if case == "step id mismatch":
        rig.reply = Reply(OTHER_STEP_ID)
        return *action[1:], ValueError, MISMATCH + str(OTHER_STEP_ID)
    if case == "step id mismatch, teleop":
        rig.reply = Reply(OTHER_STEP_ID)
        return rig.teleop._handle_action, (rig.payload,), {}, ValueError, MISMATCH
    if case == "step id mismatch, raw":
        rig.reply = Reply(OTHER_STEP_ID)
        return rig.raw._handle_action, (rig.payload,), {}, ValueError, MISMATCH
    if case == "step id that cannot be rendered":
        rig.reply = Reply(Unequal("render"))
        return *action[1:], Boom, "rendered"
    if case == "step id that cannot be compared":
        rig.reply = Reply(Unequal("compare"))
        return *action[1:], Boom, "compared"
    if case == "comparison without truth":
        rig.reply = Reply(Unequal("truth"))
        return *action[1:], Boom, "truth"
    if case == "takeover refused":
        rig.reply = Reply(takeover=True)
        return *action[1:], ValueError, "PolicyNode cannot request teleop takeover"
    if case == "payload without step id":
        return rig.policy._handle_action, ({"x": 1.5},), {}, KeyError, STEP_FIELD
    if case == "reply without step id":
        rig.reply = object()
        return *action[1:], AttributeError, STEP_FIELD
    if case in ("raising handler", "raising handler, teleop", "raising handler, raw"):
        rig.answer = boom
        node = {"raising handler": "policy"}.get(case, case.rpartition(" ")[2])
        return rig.controller(node)._handle_action, (rig.payload,), {}, Boom, "purpose"
    if case == "raising from_payload":
        FakeStep.from_payload = classmethod(boom)
        return *action[1:], Boom, "purpose"
    if case == "raising to_payload":
        rig.reply.to_payload = boom
        return *action[1:], Boom, "purpose"
    if case == "raising validation hook":
        rig.policy._validate_response = boom
        return *action[1:], Boom, "purpose"
    if case == "raising command handler":
        rig.on_command = boom
        return *command[1:], Boom, "purpose"
    if case == "raising command from_payload":
        FakeCommand.from_payload = classmethod(boom)
        return *command[1:], Boom, "purpose"
    if case == "command handler not callable":
        rig.robot._command_handler = 5
        return *command[1:], TypeError, "not callable"
    if case == "missing command handler":
        del rig.policy._command_handler
        return rig.policy._handle_robot_command, ({},), {}, AttributeError, "_command_handler"
    if case == "raising step to_payload":
        rig.step.to_payload = boom
        return rig.robot_step.publish, (rig.step,), {"timestamp_ns": TIMESTAMP}, Boom, "purpose"
    if case == "raising port":
        rig.sink.publish = boom
        return *publish[1:], Boom, "purpose"
    if case == "port without publish":
        rig.sensor.sensor_observation = object()
        return *publish[1:], AttributeError, "publish"
    if case == "missing port":
        del rig.robot.robot_observation
        return rig.robot.publish_observation, (rig.observation,), {"timestamp_ns": 1}, \
            AttributeError, "robot_observation"
    if case == "observation that is no mapping":
        return rig.sensor.publish_observation, (5,), {"timestamp_ns": TIMESTAMP}, TypeError, "int"
    if case == "observation of short pairs":
        return rig.sensor.publish_observation, ([("x",)],), {"timestamp_ns": TIMESTAMP}, \
            ValueError, "length 1"
    raise AssertionError(case)


FAILING_REQUESTS = [
    "step id mismatch", "step id mismatch, teleop", "step id mismatch, raw",
    "step id that cannot be rendered", "step id that cannot be compared",
    "comparison without truth", "takeover refused", "payload without step id",
    "reply without step id", "raising handler", "raising handler, teleop",
    "raising handler, raw", "raising from_payload", "raising to_payload",
    "raising validation hook", "raising command handler", "raising command from_payload",
    "command handler not callable", "missing command handler", "raising step to_payload",
    "raising port", "port without publish", "missing port", "observation that is no mapping",
    "observation of short pairs",
]


@pytest.mark.parametrize("case", FAILING_REQUESTS)
def test_failing_request(rig, monkeypatch, case):
    monkeypatch.setattr(FakeStep, "from_payload", vars(FakeStep)["from_payload"])
    monkeypatch.setattr(FakeCommand, "from_payload", vars(FakeCommand)["from_payload"])
    action, args, kwargs, error, text = failing_request(rig, case)
    assert_no_leak(action, *args, raises=error, match=text, watch=(rig.reply,), **kwargs)


@pytest.mark.parametrize("cls", [facade.PolicyNode, facade.RobotStepNode],
                         ids=lambda c: c.__name__)
def test_failing_declaration(monkeypatch, cls):
    """A declare method that raises once base construction is done."""
    monkeypatch.setattr(cls, "declare_request_server" if cls is facade.PolicyNode
                        else "declare_stream_output", boom, raising=False)
    assert_no_leak(cls, raises=Boom, rounds=4, **required_kwargs(cls))


# --------------------------------------------------------------------------
# Argument binding with changed defaults
# --------------------------------------------------------------------------


def rebinding(rig, monkeypatch, case):
    """Changes a function's defaults; returns (callable, args, kwargs, error, watched)."""
    sensor_init = facade.SensorNode.__init__
    publish = facade.SensorNode.publish_observation
    if case == "keyword default for a required parameter":
        contract_default = contract("x")
        monkeypatch.setattr(sensor_init, "__kwdefaults__",
                            {**sensor_init.__kwdefaults__, "observation_contract": contract_default})
        return facade.SensorNode, (), {"config_type": Config}, None, (contract_default,)
    if case == "keyword default for the timestamp":
        monkeypatch.setattr(publish, "__kwdefaults__", {"timestamp_ns": TIMESTAMP})
        return rig.sensor.publish_observation, (rig.observation,), {}, None, ()
    if case == "positional default":
        default = {"x": 2.5}
        monkeypatch.setattr(publish, "__defaults__", (default,))
        return rig.sensor.publish_observation, (), {"timestamp_ns": 1}, None, (default,)
    if case == "too many positional with a default":
        monkeypatch.setattr(publish, "__defaults__", ({"x": 2.5},))
        return rig.sensor.publish_observation, (1, 2), {}, TypeError, ()
    if case == "keyword defaults removed":
        monkeypatch.setattr(facade.RobotNode.__init__, "__kwdefaults__", None)
        return facade.RobotNode, (), required_kwargs(facade.RobotNode), TypeError, ()
    if case == "keyword default lookup that raises":
        monkeypatch.setattr(publish, "__kwdefaults__", {TrickyKeyword("timestamp_ns"): 1})
        return rig.sensor.publish_observation, (rig.observation,), {}, Boom, ()
    if case == "keyword equal to a parameter but not the same string":
        keyword = "".join(["timestamp", "_ns"])
        return rig.sensor.publish_observation, (rig.observation,), {keyword: TIMESTAMP}, None, ()
    raise AssertionError(case)


REBINDINGS = [
    "keyword default for a required parameter", "keyword default for the timestamp",
    "positional default", "too many positional with a default", "keyword defaults removed",
    "keyword default lookup that raises", "keyword equal to a parameter but not the same string",
]


@pytest.mark.parametrize("case", REBINDINGS)
def test_binding_with_changed_defaults(rig, monkeypatch, case):
    action, args, kwargs, error, watched = rebinding(rig, monkeypatch, case)
    rounds = 4 if isinstance(action, type) else 6
    assert_no_leak(action, *args, raises=error, watch=watched, rounds=rounds, **kwargs)


# --------------------------------------------------------------------------
# Introspection
# --------------------------------------------------------------------------


def test_traceback_entries_of_failing_calls(rig):
    """The frames and entries that failing calls add go with their errors, rendered or not,
    and every entry of one function shares one code object."""
    rig.answer = boom

    def fail_and_render():
        try:
            rig.policy._handle_action(rig.payload)
        except Boom as error:
            return [(entry.name, entry.lineno) for entry in traceback.extract_tb(error.__traceback__)]

    def code_of_first_entry():
        try:
            rig.policy._handle_action(rig.payload)
        except Boom as error:
            return error.__traceback__.tb_next.tb_frame.f_code

    code = code_of_first_entry()
    entries = assert_no_leak(fail_and_render, watch=(code, vars(facade), rig.policy))
    # The kit's _handle_action and adapter, then the rig's handler and what it calls.
    assert [name for name, _ in entries] == [
        "fail_and_render", "_handle_action", "<lambda>", "<lambda>", "boom"]
    assert [lineno for _, lineno in entries[1:3]] == [0, 0]
    assert code_of_first_entry() is code


def kit_functions():
    found = {}
    for cls in (facade.SensorNode, facade.CameraNode, facade.RobotNode, facade.RobotStepNode,
                facade._ControllerNodeBase, facade.PolicyNode, facade.TeleopNode):
        for name, value in vars(cls).items():
            if inspect.isfunction(value) and type(value) is not types.FunctionType:
                found[value.__qualname__] = value
    return found


KIT_FUNCTIONS = kit_functions()
READABLE = ("__code__", "__annotations__", "__kwdefaults__", "__defaults__", "__closure__",
            "__globals__", "__builtins__", "__name__", "__qualname__", "__module__", "__doc__",
            "__dict__", *(("__type_params__",) if sys.version_info >= (3, 12) else ()),
            *(("__annotate__",) if sys.version_info >= (3, 14) else ()))


def introspect(function):
    for attribute in READABLE:
        getattr(function, attribute)
    repr(function)
    function.__reduce__()
    copy.copy(function)
    return inspect.signature(function)


def test_introspection_covers_every_method_of_the_seven_classes():
    assert len(KIT_FUNCTIONS) == 16


@pytest.mark.parametrize("qualname", KIT_FUNCTIONS)
def test_introspection(qualname):
    function = KIT_FUNCTIONS[qualname]
    assert_no_leak(introspect, function, rounds=4, calls=50)


def test_introspection_of_a_new_adapter():
    """Each node's adapter builds its code object and annotations on first access."""

    def fresh_adapter():
        adapter = build(facade.PolicyNode)._handler
        return introspect(adapter), adapter.__closure__[0].cell_contents

    assert_no_leak(fresh_adapter, rounds=4, calls=50)


def rewrite(function):
    function.__doc__ = "doc"
    function.__name__ = "renamed"
    function.__qualname__ = "Renamed.renamed"
    function.__module__ = "elsewhere"
    function.__defaults__ = (1,)
    function.__defaults__ = None
    function.__kwdefaults__ = {"k": 1}
    function.__kwdefaults__ = None
    function.__annotations__ = {"payload": "int"}
    del function.__annotations__
    function.extra = [1]
    del function.extra
    if sys.version_info >= (3, 12):
        function.__type_params__ = ()


def test_rewriting_attributes_of_an_adapter(rig):
    assert_no_leak(rewrite, rig.policy._handler)


REFUSED_WRITES = [("__name__", 5, TypeError), ("__qualname__", None, TypeError),
                  ("__code__", (lambda: None).__code__, TypeError), ("__code__", 5, TypeError),
                  ("__globals__", {}, AttributeError), ("__closure__", (), AttributeError),
                  ("__defaults__", [1], TypeError), ("__kwdefaults__", [1], TypeError),
                  ("__annotations__", [1], TypeError)]


@pytest.mark.parametrize("attribute, value, error", REFUSED_WRITES,
                         ids=[f"{a}={type(v).__name__}" for a, v, _ in REFUSED_WRITES])
def test_refused_attribute_writes(rig, attribute, value, error):
    assert_no_leak(setattr, rig.policy._handler, attribute, value, raises=error)


# --------------------------------------------------------------------------
# Imports and reloads of the compatibility modules
# --------------------------------------------------------------------------


def test_failed_then_repaired_imports_and_reloads():
    """Import, fail, repair, reload and forget each compatibility module, over and over."""
    results = run_python(f"""
        import importlib, sys
        import vesk_sdk, vesk_sdk.node
        import vesk_node.gen.v1.control_plane_pb2 as control_plane
        from leakcheck import assert_no_leak, LeakError

        def cycle(name, source, missing):
            value = getattr(source, missing)
            delattr(source, missing)
            try:
                importlib.import_module(name)
            except (ImportError, AttributeError):
                pass
            else:
                raise AssertionError(name + " imported without " + missing)
            assert name not in sys.modules
            setattr(source, missing, value)
            module = importlib.import_module(name)
            importlib.reload(module)
            delattr(source, missing)
            try:
                importlib.reload(module)
            except (ImportError, AttributeError):
                pass
            else:
                raise AssertionError(name + " reloaded without " + missing)
            setattr(source, missing, value)
            importlib.reload(module)
            del sys.modules[name]
            delattr(vesk_sdk.node, name.rpartition(".")[2])

        outcome = {{}}
        for name in {list(COMPAT_MODULES)!r}:
            last = name.rpartition(".")[2]
            module = importlib.import_module(name)
            source = importlib.import_module("vesk_node." + last)
            exported = [n for n in module.__all__ if n in vars(source)]
            del sys.modules[name]
            delattr(vesk_sdk.node, last)
            checks = [(source, exported[-1])]
            if last == "control":
                checks.append((control_plane, "ShutdownResponse"))
            bound = tuple(getattr(source, n) for n in exported)
            try:
                for owner, missing in checks:
                    assert_no_leak(cycle, name, owner, missing, watch=bound,
                                   warmup=10, rounds=4, calls=15)
                outcome[name] = "ok"
            except LeakError as error:
                outcome[name] = str(error)
        emit(outcome)
    """, path=[str(TESTS)]).value
    assert results == {name: "ok" for name in COMPAT_MODULES}
