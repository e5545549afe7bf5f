"""Late binding of the facades' hot paths under every kind of rebinding, the kit against its twin.

Each case makes the same changes, step by step, to the kit's world (the facade module, its
nodes, the objects they read) and to the twin's (``source_twin``, the same classes written in
Python source), calls the same methods between the changes, and expects the same outcome for
every call: the result where the call succeeds, the error's type and text where it fails. Calls
repeat between changes, so that whatever the kit remembers from one call is put to the test by
the next one.
"""

from __future__ import annotations

import builtins
import gc
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest

import vesk_sdk.node.facade as facade
import source_twin as twin
from facade_fixtures import facade_namespace_kept  # noqa: F401 (autouse)
from facade_fixtures import Config, contract
from support import run_python

REQUEST = {"observation_step_id": 7, "x": 1.0}


# Objects of the runtime and of the node author, shared by both worlds.


class Port:
    """A port with an instance dict, so that an instance attribute can shadow its publish."""

    def __init__(self, tag="port"):
        self.tag = tag

    def publish(self, *, timestamp_ns, payload):
        return (self.tag, timestamp_ns, payload)


class SlotPort:
    __slots__ = ()

    def publish(self, *, timestamp_ns, payload):
        return ("slots", timestamp_ns, payload)


class Step:
    def __init__(self, payload):
        self.payload = payload

    def to_payload(self):
        return self.payload


class Reply:
    def __init__(self, step_id=7, takeover=False):
        self.observation_step_id = step_id
        self.takeover_requested = takeover

    def to_payload(self):
        return {"reply": self.observation_step_id}


class SlotReply:
    __slots__ = ("observation_step_id", "takeover_requested")

    def __init__(self, step_id=7):
        self.observation_step_id = step_id
        self.takeover_requested = False

    def to_payload(self):
        return {"slot reply": self.observation_step_id}


class RequestType:
    STEP_ID_FIELD = "observation_step_id"

    @staticmethod
    def from_payload(payload):
        return ("typed", payload["observation_step_id"])


class CommandType:
    @classmethod
    def from_payload(cls, payload):
        return (cls.__name__, payload.get("command"))


def answer(request):
    return Reply()


def ignore(command):
    return "ignored"


class World:
    """One side of a comparison: a module of facade classes and the outcomes of its calls."""

    def __init__(self, module):
        self.module = module
        self.ns = vars(module)
        self.outcomes = []

    def cls(self, name):
        return self.ns[name]

    def node(self, name, **keywords):
        base = {"config_type": Config}
        if name in ("SensorNode", "RobotStepNode", "RobotNode", "PolicyNode", "TeleopNode"):
            base["observation_contract"] = contract("x")
        if name in ("RobotNode", "PolicyNode", "TeleopNode"):
            base.update(action_contract=contract("a"), command_handler=ignore)
        if name == "RobotNode":
            base["action_handler"] = ignore
        if name in ("PolicyNode", "TeleopNode"):
            base["handler"] = answer
        return self.cls(name)(**{**base, **keywords})

    def call(self, action):
        try:
            self.outcomes.append(("returned", action()))
        except Exception as error:  # every outcome is compared, errors included
            self.outcomes.append((type(error).__name__, str(error)))

    def calls(self, action, times=3):
        for _ in range(times):
            self.call(action)


# The cases: each takes one world and records the outcomes of its calls.


def module_global_rebound(w):
    node = w.node("CameraNode")
    node.image = Port()
    publish = lambda: node.publish(b"jpeg", timestamp_ns=1)  # noqa: E731
    w.calls(publish)
    w.ns["CAMERA_IMAGE_FIELD"] = "frame"
    w.calls(publish)
    del w.ns["CAMERA_IMAGE_FIELD"]
    w.calls(publish)
    w.ns["CAMERA_IMAGE_FIELD"] = "image"
    w.calls(publish)


def global_found_among_the_builtins(w):
    class CommandA(CommandType):
        pass

    class CommandB(CommandType):
        pass

    node = w.node("RobotNode")
    command = lambda: (node._handle_robot_command({"command": "home"}), seen[-1])  # noqa: E731
    seen = [None]
    node._command_handler = seen.append
    del w.ns["RobotCommand"]
    w.calls(command)  # NameError
    builtins.RobotCommand = CommandA
    w.calls(command)
    builtins.RobotCommand = CommandB
    w.calls(command)
    w.ns["RobotCommand"] = CommandType  # the module's name shadows the built-in one
    w.calls(command)
    del builtins.RobotCommand
    w.calls(command)
    del w.ns["RobotCommand"]
    w.calls(command)


def builtins_rebound_under_a_module_name(w):
    node = w.node("PolicyNode")
    w.ns["ObservationStep"] = RequestType
    action = lambda: node._handle_action(REQUEST)  # noqa: E731
    w.calls(action)
    builtins.ObservationStep = None  # the module's own name still wins
    w.calls(action)
    del builtins.ObservationStep
    w.calls(action)


def super_rebound(w):
    made = []

    def fake_super(*args):
        made.append(len(args))
        return SimpleNamespace(__init__=lambda **keywords: made.append(sorted(keywords)))

    build = lambda: (w.node("SensorNode"), made[-2:])[1]  # noqa: E731
    w.calls(build, 2)
    w.ns["super"] = fake_super
    w.calls(build, 2)
    del w.ns["super"]
    w.calls(build, 2)


def class_attribute_rebound(w):
    class Request(RequestType):
        pass

    node = w.node("TeleopNode")
    w.ns["ObservationStep"] = Request
    w.ns["TeleopRequest"] = Request
    action = lambda: node._handle_action(REQUEST)  # noqa: E731
    w.calls(action)
    Request.STEP_ID_FIELD = "x"  # the request's x is 1.0, the reply's id 7
    w.calls(action)
    del Request.STEP_ID_FIELD  # the base class's again
    w.calls(action)
    RequestType.STEP_ID_FIELD = "missing"  # a base class changed
    w.calls(action)
    RequestType.STEP_ID_FIELD = "observation_step_id"
    Request.from_payload = classmethod(lambda cls, payload: ("class", cls.__name__))
    w.calls(action)
    Request.from_payload = lambda payload: ("plain", payload["x"])
    w.calls(action)
    Request.from_payload = None
    w.calls(action)
    del Request.from_payload
    del RequestType.from_payload
    w.calls(action)
    RequestType.from_payload = staticmethod(lambda payload: ("typed", payload["x"]))
    w.calls(action)


def methods_replaced_on_the_class(w):
    class ThisPort(Port):
        pass

    class ThisStep(Step):
        pass

    node = w.node("RobotStepNode")
    node.robot_step = ThisPort()
    publish = lambda: node.publish(ThisStep({"s": 1}), timestamp_ns=2)  # noqa: E731
    w.calls(publish)
    ThisPort.publish = lambda self, **keywords: ("replaced", sorted(keywords))
    w.calls(publish)
    ThisStep.to_payload = staticmethod(lambda: {"static": True})
    w.calls(publish)
    Step.to_payload = lambda self: {"base": True}  # shadowed by ThisStep's own
    w.calls(publish)
    del ThisStep.to_payload
    w.calls(publish)
    del ThisPort.publish
    w.calls(publish)
    ThisPort.publish = property(lambda self: lambda **keywords: "property")
    w.calls(publish)
    del Port.publish
    del ThisPort.publish
    w.calls(publish)
    Step.to_payload = lambda self: self.payload
    Port.publish = lambda self, *, timestamp_ns, payload: (self.tag, timestamp_ns, payload)


def instance_attributes_shadow(w):
    node = w.node("PolicyNode")
    port = Port()
    node.sensor_observation = port
    action = lambda: node._handle_action(REQUEST)  # noqa: E731
    w.ns["ObservationStep"] = RequestType
    w.calls(action)
    node._validate_response = lambda response: (_ for _ in ()).throw(KeyError("refused"))
    w.calls(action)
    del node._validate_response
    w.calls(action)
    node._handler = lambda payload: Reply(8)
    w.calls(action)
    node.__dict__.update(_handler=lambda payload: SlotReply())
    w.calls(action)
    reply = Reply()
    reply.to_payload = lambda: "the instance's own"
    node._handler = lambda payload: reply
    w.calls(action)
    del node._handler
    w.calls(action)

    sensor = w.node("SensorNode")
    sensor.sensor_observation = port
    publish = lambda: sensor.publish_observation({"x": 1}, timestamp_ns=3)  # noqa: E731
    w.calls(publish)
    port.publish = lambda **keywords: ("shadowed", sorted(keywords))
    w.calls(publish)
    del port.publish
    w.calls(publish)
    sensor.sensor_observation = SlotPort()
    w.calls(publish)
    del sensor.sensor_observation
    w.calls(publish)
    sensor.__dict__ = {"sensor_observation": Port("new dict")}
    w.calls(publish)


def instance_class_changed(w):
    class Stricter(w.cls("TeleopNode")):
        def _validate_response(self, response):
            raise ValueError("stricter")

    node = w.node("TeleopNode")
    w.ns["ObservationStep"] = RequestType
    w.ns["TeleopRequest"] = RequestType
    action = lambda: node._handle_action(REQUEST)  # noqa: E731
    w.calls(action)
    node.__class__ = Stricter
    w.calls(action)
    node.__class__ = w.cls("TeleopNode")
    w.calls(action)
    Stricter._validate_response = lambda self, response: None
    node.__class__ = Stricter
    w.calls(action)


def types_freed_and_their_addresses_reused(w):
    node = w.node("PolicyNode")
    w.ns["ObservationStep"] = RequestType
    camera = w.node("CameraNode")
    for i in range(40):
        # New classes at every round, each freed before the next: a freed class's address is
        # soon given to a new one, which must not find what the old one held.
        reply_class = type("R", (), {"observation_step_id": 7 + i % 2,
                                     "takeover_requested": i % 3 == 0,
                                     "to_payload": lambda self, i=i: i})
        port_class = type("P", (), {"publish": lambda self, i=i, **k: (i, sorted(k))}
                          if i % 4 else {})
        node._handler = lambda payload, cls=reply_class: cls()
        camera.image = port_class()
        w.call(lambda: node._handle_action(REQUEST))
        w.call(lambda: camera.publish(i, timestamp_ns=i))
        del reply_class, port_class
        node._handler = camera.image = None
        gc.collect()


def dict_less_owners_read_through_their_class(w):
    # Owners without an instance dict are read through what their class holds; a staticmethod
    # given a new callable in place changes no class, and its new callable is the one called.
    class BareReply:
        __slots__ = ()
        observation_step_id = 7
        takeover_requested = False
        to_payload = staticmethod(lambda: {"bare": 1})

    class ThisReply(BareReply):
        __slots__ = ()

    class BarePort:
        __slots__ = ()
        publish = staticmethod(lambda **keywords: ("bare port", sorted(keywords)))

    class Request(RequestType):
        from_payload = staticmethod(lambda payload: ("own", payload["x"]))

    node = w.node("PolicyNode")
    w.ns["ObservationStep"] = Request
    node._handler = lambda payload: ThisReply()
    action = lambda: node._handle_action(REQUEST)  # noqa: E731
    w.calls(action)
    ThisReply.observation_step_id = 8
    w.calls(action)
    ThisReply.observation_step_id = 7
    BareReply.takeover_requested = True
    w.calls(action)
    BareReply.takeover_requested = False
    vars(BareReply)["to_payload"].__init__(lambda: {"in place": 1})
    w.calls(action)
    seen = []
    node._handler = lambda request: seen.append(request) or ThisReply()
    typed = lambda: (action(), seen[-1])  # noqa: E731
    w.calls(typed)
    vars(Request)["from_payload"].__init__(lambda payload: ("in place", payload["x"]))
    w.calls(typed)
    ThisReply.to_payload = property(lambda self: lambda: {"property": 1})
    w.calls(action)

    camera = w.node("CameraNode")
    camera.image = BarePort()
    publish = lambda: camera.publish(b"jpeg", timestamp_ns=1)  # noqa: E731
    w.calls(publish)
    vars(BarePort)["publish"].__init__(lambda **keywords: ("in place", sorted(keywords)))
    w.calls(publish)
    BarePort.publish = staticmethod(len)
    w.calls(publish)
    del BarePort.publish
    w.calls(publish)


CASES = [
    module_global_rebound,
    global_found_among_the_builtins,
    builtins_rebound_under_a_module_name,
    super_rebound,
    class_attribute_rebound,
    methods_replaced_on_the_class,
    instance_attributes_shadow,
    instance_class_changed,
    types_freed_and_their_addresses_reused,
    dict_less_owners_read_through_their_class,
]


@pytest.fixture
def restored_namespaces():
    """Put back every value of both modules' namespaces and of the built-ins."""
    saved = [(ns, dict(ns)) for ns in (vars(facade), vars(twin), vars(builtins))]
    methods = {cls: dict(vars(cls)) for cls in (Port, Step, RequestType)}
    yield
    for cls, attributes in methods.items():
        for name, value in attributes.items():
            if name not in ("__dict__", "__weakref__") and vars(cls).get(name) is not value:
                setattr(cls, name, value)
    for ns, values in saved:
        for key in [k for k in ns if k not in values]:
            del ns[key]
        for key, value in values.items():
            if ns.get(key, object()) is not value:
                ns[key] = value


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.__name__)
def test_kit_binds_as_late_as_its_source_twin(case, restored_namespaces):
    outcomes = {}
    for name, module in (("twin", twin), ("kit", facade)):
        world = World(module)
        try:
            case(world)
        finally:
            restored_namespaces_now(module)
        outcomes[name] = world.outcomes
    assert outcomes["kit"] == outcomes["twin"]


def restored_namespaces_now(module):
    """Between the two worlds: the shared classes as the case found them."""
    Port.publish = PORT_PUBLISH
    Step.to_payload = STEP_TO_PAYLOAD
    RequestType.STEP_ID_FIELD = "observation_step_id"
    RequestType.from_payload = REQUEST_FROM_PAYLOAD
    for name in ("RobotCommand", "ObservationStep"):
        vars(builtins).pop(name, None)


PORT_PUBLISH = Port.publish
STEP_TO_PAYLOAD = Step.to_payload
REQUEST_FROM_PAYLOAD = vars(RequestType)["from_payload"]


def test_reload_of_the_facade_module(tmp_path):
    """A reload runs the body again in the same namespace: nodes of the old classes and of the
    new ones both read the module's globals as they are after it."""
    code = textwrap.dedent("""
        import importlib, sys
        sys.path.insert(0, {tests!r})
        import vesk_sdk.node.facade as facade
        import source_twin as twin
        from test_late_binding import World, Port, Config, contract

        def scenario(module):
            w = World(module)
            old = w.node("CameraNode")
            old.image = Port("old")
            w.calls(lambda: old.publish(1, timestamp_ns=1))
            module.CAMERA_IMAGE_FIELD = "before reload"
            w.calls(lambda: old.publish(2, timestamp_ns=2))
            importlib.reload(module)
            new = w.node("CameraNode")
            new.image = Port("new")
            for node in (old, new, old, new):
                w.call(lambda: node.publish(3, timestamp_ns=3))
            module.CAMERA_IMAGE_FIELD = "after reload"
            for node in (old, new):
                w.calls(lambda: node.publish(4, timestamp_ns=4), 2)
            del module.CAMERA_IMAGE_FIELD
            for node in (old, new):
                w.calls(lambda: node.publish(5, timestamp_ns=5), 2)
            return w.outcomes

        emit([repr(scenario(facade)), repr(scenario(twin))])
    """).format(tests=str(Path(__file__).resolve().parent))
    kit, source = run_python(code).value
    assert kit == source
