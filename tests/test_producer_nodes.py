"""SensorNode, CameraNode and RobotStepNode: construction and publishing.

``publish_observation`` is checked for both nodes that have it (SensorNode and
RobotNode), since the two share their behaviour on different ports.
"""

from __future__ import annotations

import builtins
from collections.abc import Mapping

import pytest

from vesk_node import FieldContract, ImageValue, PayloadContract, RobotStep, ValueKind
from vesk_node.testing import InMemoryStream

import vesk_sdk.node.facade as facade
from facade_fixtures import facade_namespace_kept  # noqa: F401 (autouse)
from facade_fixtures import (
    LIFECYCLE,
    NODE_KEYWORDS,
    Config,
    Counter,
    FakeOutputPort,
    Recorder,
    assert_same_objects,
    build,
    contract,
)

PRODUCERS = {
    facade.SensorNode: ("sensor_observation", "SENSOR_OBSERVATION_PORT"),
    facade.CameraNode: ("image", "CAMERA_IMAGE_PORT"),
    facade.RobotStepNode: ("robot_step", "ROBOT_STEP_PORT"),
}
producer = pytest.mark.parametrize("cls", PRODUCERS, ids=lambda c: c.__name__)


class Explodes:
    """An observation or image that fails the test if anything looks at it."""

    def __getattribute__(self, name):
        raise AssertionError(f"the payload source was read ({name})")


# --------------------------------------------------------------------------
# Construction
# --------------------------------------------------------------------------


@producer
@pytest.mark.parametrize("given", ["defaults", "all"])
def test_base_construction_gets_six_keywords_in_order(cls, given):
    rec = Recorder(cls)
    callbacks = {name: Counter() for name in LIFECYCLE} if given == "all" else {}
    node = rec.build(**callbacks)
    first = rec.calls[0]
    assert first.name == "Node.__init__" and first.args == ()
    expected = {"config_type": Config, **{n: callbacks.get(n) for n in LIFECYCLE}}
    assert_same_objects(first.kwargs, expected)
    assert list(first.kwargs) == list(NODE_KEYWORDS)
    assert node.on_start is callbacks.get("on_start")


@producer
def test_each_producer_declares_one_stream_output(cls):
    port_attr, port_const = PRODUCERS[cls]
    rec = Recorder(cls, real_ports=False)
    node = rec.build()
    assert rec.names == ["Node.__init__", "declare_stream_output"]
    declare = rec.calls[1]
    assert declare.args == (getattr(facade, port_const),) == (port_attr,)
    assert declare.keywords == ["payload_contract"]
    assert port_attr not in declare.attrs
    assert vars(node)[port_attr] is declare.result


def test_sensor_declares_the_callers_contract_itself():
    observation = contract("x", "y")
    rec = Recorder(facade.SensorNode)
    node = rec.build(observation_contract=observation)
    assert rec.calls[1].kwargs["payload_contract"] is observation
    assert node.sensor_observation.payload_contract is observation


@pytest.mark.parametrize("action", [None, contract("a")], ids=["no action contract", "action contract"])
def test_robot_step_contract_comes_from_robot_step(monkeypatch, action):
    derived = object()
    payload_contract = Counter(derived)
    monkeypatch.setattr(facade, "RobotStep", type("FakeRobotStep", (), {"payload_contract": payload_contract}))
    observation = contract("x")
    rec = Recorder(facade.RobotStepNode, real_ports=False)
    overrides = {} if action is None else {"action_contract": action}
    rec.build(observation_contract=observation, **overrides)
    (args, kwargs), = payload_contract.calls
    assert kwargs == {} and len(args) == 2
    assert args[0] is observation and args[1] is action
    assert rec.calls[1].kwargs["payload_contract"] is derived


def test_robot_step_real_contract_flattens_both_contracts():
    node = build(facade.RobotStepNode, observation_contract=contract("x"), action_contract=contract("a"))
    assert list(node.robot_step.payload_contract.fields) == ["step_id", "observation.x", "action.a"]


def test_camera_builds_its_own_image_contract_for_every_node(monkeypatch):
    fields, payloads = Counter(), Counter()
    made = []

    def field_contract(*args, **kwargs):
        fields.calls.append((args, kwargs))
        made.append(object())
        return made[-1]

    def payload_contract(*args, **kwargs):
        payloads.calls.append((args, kwargs))
        made.append(object())
        return made[-1]

    monkeypatch.setattr(facade, "FieldContract", field_contract)
    monkeypatch.setattr(facade, "PayloadContract", payload_contract)
    recs = [Recorder(facade.CameraNode, real_ports=False) for _ in range(2)]
    for rec in recs:
        rec.build()
    assert fields.calls == [((), {"kind": ValueKind.IMAGE})] * 2
    dicts = []
    for (args, kwargs), rec, index in zip(payloads.calls, recs, (0, 2)):
        assert args == () and list(kwargs) == ["fields"]
        assert type(kwargs["fields"]) is dict
        assert list(kwargs["fields"]) == ["image"]
        assert kwargs["fields"]["image"] is made[index]
        assert rec.calls[1].kwargs["payload_contract"] is made[index + 1]
        dicts.append(kwargs["fields"])
    assert dicts[0] is not dicts[1]


def test_camera_contract_with_the_real_runtime():
    first, second = build(facade.CameraNode), build(facade.CameraNode)
    contract_ = first.image.payload_contract
    assert type(contract_) is PayloadContract
    assert contract_.fields == {"image": FieldContract(kind=ValueKind.IMAGE)}
    assert contract_ is not second.image.payload_contract
    assert contract_.fields["image"] is not second.image.payload_contract.fields["image"]


def test_camera_field_name_is_read_when_the_node_is_built(monkeypatch):
    monkeypatch.setattr(facade, "CAMERA_IMAGE_FIELD", "frame")
    node = build(facade.CameraNode)
    assert node.image.name == "image"
    assert list(node.image.payload_contract.fields) == ["frame"]
    image = ImageValue(b"\xff\xd8")
    assert node.publish(image, timestamp_ns=1).payload == {"frame": image}


def _missing_attr(name):
    """A subclass whose instances fail to look up ``name`` with a marked error."""

    class Marked(Exception):
        pass

    def fail(self):
        raise Marked(name)

    return Marked, {name: property(fail)}


# Which read fails first when several names are missing: the facade's reads
# follow the order of its steps.
FIRST_FAILING_READ = [
    (facade.SensorNode, ["declare_stream_output", "SENSOR_OBSERVATION_PORT"], "declare_stream_output"),
    (facade.SensorNode, ["SENSOR_OBSERVATION_PORT"], "SENSOR_OBSERVATION_PORT"),
    (facade.CameraNode, ["declare_stream_output", "CAMERA_IMAGE_PORT"], "declare_stream_output"),
    (facade.CameraNode, ["CAMERA_IMAGE_PORT", "PayloadContract"], "CAMERA_IMAGE_PORT"),
    (facade.CameraNode, ["PayloadContract", "CAMERA_IMAGE_FIELD"], "PayloadContract"),
    (facade.CameraNode, ["CAMERA_IMAGE_FIELD", "FieldContract"], "CAMERA_IMAGE_FIELD"),
    (facade.CameraNode, ["FieldContract", "ValueKind"], "FieldContract"),
    (facade.CameraNode, ["ValueKind"], "ValueKind"),
    (facade.CameraNode, ["IMAGE"], "IMAGE"),
    (facade.RobotStepNode, ["ROBOT_STEP_PORT", "RobotStep"], "ROBOT_STEP_PORT"),
    (facade.RobotStepNode, ["RobotStep"], "RobotStep"),
]


@pytest.mark.parametrize(
    ("cls", "missing", "first"), FIRST_FAILING_READ,
    ids=[f"{c.__name__}-{'+'.join(m)}" for c, m, _ in FIRST_FAILING_READ],
)
def test_constructor_stops_at_the_first_failing_read(monkeypatch, cls, missing, first):
    namespace: dict = {}
    marked = None
    for name in missing:
        if name == "declare_stream_output":
            marked, namespace = _missing_attr(name)
        elif name == "IMAGE":
            monkeypatch.setattr(facade, "ValueKind", type("NoImage", (), {}))
        else:
            monkeypatch.delattr(facade, name)
    rec = Recorder(cls)
    rec.cls = type(rec.cls)("Probe", (rec.cls,), namespace)
    if first == "declare_stream_output":
        with pytest.raises(marked):
            rec.build()
    elif first == "IMAGE":
        with pytest.raises(AttributeError, match=r"'NoImage' has no attribute 'IMAGE'"):
            rec.build()
    else:
        with pytest.raises(NameError) as info:
            rec.build()
        assert str(info.value) == f"name '{first}' is not defined"
        assert info.value.name == first
    assert rec.names == ["Node.__init__"]
    port_attr = PRODUCERS[cls][0]
    assert not hasattr(rec.instance, port_attr)


def test_failed_constructor_leaves_a_node_whose_publish_fails(monkeypatch):
    monkeypatch.delattr(facade, "SENSOR_OBSERVATION_PORT")
    rec = Recorder(facade.SensorNode)
    with pytest.raises(NameError):
        rec.build()
    with pytest.raises(AttributeError, match="sensor_observation"):
        rec.instance.publish_observation(Explodes(), timestamp_ns=1)


def test_global_missing_from_the_module_is_found_among_builtins(monkeypatch):
    monkeypatch.delattr(facade, "SENSOR_OBSERVATION_PORT")
    monkeypatch.setattr(builtins, "SENSOR_OBSERVATION_PORT", "from_builtins", raising=False)
    node = build(facade.SensorNode)
    assert node.ports == {"from_builtins": node.sensor_observation}


@producer
def test_errors_of_the_declaration_pass_through_unchanged(cls):
    error = RuntimeError("declare refused")
    rec = Recorder(cls, fail_on="declare_stream_output", error=error)
    with pytest.raises(RuntimeError) as info:
        rec.build()
    assert info.value is error
    assert not hasattr(rec.instance, PRODUCERS[cls][0])


@pytest.mark.parametrize("failing", ["FieldContract", "PayloadContract"])
def test_camera_contract_errors_pass_through(monkeypatch, failing):
    error = ValueError(failing)

    def refuse(**kwargs):
        raise error

    monkeypatch.setattr(facade, failing, refuse)
    rec = Recorder(facade.CameraNode)
    with pytest.raises(ValueError) as info:
        rec.build()
    assert info.value is error and rec.names == ["Node.__init__"]


# --------------------------------------------------------------------------
# publish_observation (SensorNode and RobotNode)
# --------------------------------------------------------------------------


@pytest.fixture(params=[(facade.SensorNode, "sensor_observation"), (facade.RobotNode, "robot_observation")],
                ids=["SensorNode", "RobotNode"])
def observer(request):
    """A node with publish_observation and its fake observation port."""
    cls, attr = request.param
    node = build(cls)
    port = FakeOutputPort()
    setattr(node, attr, port)
    return node, port, attr


def test_publish_observation_hands_a_copy_to_the_port(observer):
    node, port, _ = observer
    key, value = "x", [1, 2]
    observation = {key: value}
    result = node.publish_observation(observation, timestamp_ns=12)
    assert result is port.result
    (call,) = port.calls
    assert call.args == () and call.keywords == ["timestamp_ns", "payload"]
    payload = call.kwargs["payload"]
    assert type(payload) is dict and payload is not observation
    observation["x"] = "changed"
    observation["y"] = 0
    assert payload == {"x": [1, 2]} and payload["x"] is value
    assert next(iter(payload)) is key


class PlainMapping(Mapping):
    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class KeysOnly:
    """Neither a Mapping nor iterable: has ``keys`` and item lookup, as dict() accepts."""

    def keys(self):
        return ["b", "a"]

    def __getitem__(self, key):
        return key.upper()


class DictSubclass(dict):
    pass


OBSERVATIONS = {
    "dict subclass": lambda: DictSubclass(x=1),
    "mapping": lambda: PlainMapping({"x": 1, "y": 2}),
    "keys and getitem": KeysOnly,
    "list of pairs": lambda: [("x", 1), ("y", 2), ("x", 3)],
    "generator of pairs": lambda: ((k, v) for k, v in [("a", 1), ("b", 2)]),
    "empty": lambda: [],
}


@pytest.mark.parametrize("make", OBSERVATIONS.values(), ids=OBSERVATIONS)
def test_publish_observation_copies_like_dict(observer, make):
    node, port, _ = observer
    node.publish_observation(make(), timestamp_ns=1)
    payload = port.calls[0].kwargs["payload"]
    expected = dict(make())
    assert type(payload) is dict
    assert list(payload.items()) == list(expected.items())


@pytest.mark.parametrize("bad", [5, ["abc"], [1], [("a", 1, 2)], None], ids=repr)
def test_publish_observation_refuses_what_dict_refuses(observer, bad):
    node, port, _ = observer
    with pytest.raises(Exception) as expected:
        dict(bad)
    with pytest.raises(type(expected.value)) as info:
        node.publish_observation(bad, timestamp_ns=1)
    assert str(info.value) == str(expected.value)
    assert port.calls == []


def test_publish_observation_passes_errors_of_the_mapping_through(observer):
    node, port, _ = observer
    error = LookupError("broken mapping")

    class Broken(PlainMapping):
        def __getitem__(self, key):
            raise error

    with pytest.raises(LookupError) as info:
        node.publish_observation(Broken({"x": 1}), timestamp_ns=1)
    assert info.value is error and port.calls == []


@pytest.mark.parametrize("timestamp", [0, -5, 2**80, 1.5, "noon", None], ids=repr)
def test_timestamp_reaches_the_port_unchanged(observer, timestamp):
    node, port, _ = observer
    node.publish_observation({}, timestamp_ns=timestamp)
    assert port.calls[0].kwargs["timestamp_ns"] is timestamp


@pytest.mark.parametrize("damage", ["removed", "no publish"])
def test_port_is_looked_up_before_the_observation_is_read(observer, damage):
    node, _, attr = observer
    if damage == "removed":
        del node.__dict__[attr]
        with pytest.raises(AttributeError) as expected:
            getattr(node, attr)
    else:
        setattr(node, attr, object())
        with pytest.raises(AttributeError) as expected:
            object().publish  # noqa: B018
    with pytest.raises(AttributeError) as info:
        node.publish_observation(Explodes(), timestamp_ns=1)
    assert str(info.value) == str(expected.value)


def test_observation_port_is_read_at_every_call(observer):
    node, first, attr = observer
    node.publish_observation({"n": 1}, timestamp_ns=1)
    second = FakeOutputPort()
    setattr(node, attr, second)
    node.publish_observation({"n": 2}, timestamp_ns=2)
    assert [c.kwargs["payload"] for c in first.calls + second.calls] == [{"n": 1}, {"n": 2}]


def test_publish_errors_pass_through(observer):
    node, port, _ = observer
    error = RuntimeError("not running")

    def refuse(**kwargs):
        raise error

    port.publish = refuse
    with pytest.raises(RuntimeError) as info:
        node.publish_observation({}, timestamp_ns=1)
    assert info.value is error


def test_sensor_publishes_through_the_real_port():
    node = build(facade.SensorNode, observation_contract=contract("x"))
    message = node.publish_observation(observation={"x": 1}, timestamp_ns=99)
    assert message is node.sensor_observation.published[-1]
    assert (message.port, message.timestamp_ns, message.payload) == ("sensor_observation", 99, {"x": 1})


# --------------------------------------------------------------------------
# CameraNode.publish and RobotStepNode.publish
# --------------------------------------------------------------------------


@pytest.fixture
def camera():
    node = build(facade.CameraNode)
    node.image = FakeOutputPort()
    return node


@pytest.mark.parametrize("image", [ImageValue(b"jpeg"), None, "not an image", b""], ids=repr)
def test_camera_publishes_a_one_entry_dict_with_the_image_itself(camera, image):
    result = camera.publish(image, timestamp_ns=3)
    assert result is camera.image.result
    (call,) = camera.image.calls
    assert call.args == () and call.keywords == ["timestamp_ns", "payload"]
    assert call.kwargs["timestamp_ns"] == 3
    payload = call.kwargs["payload"]
    assert type(payload) is dict and list(payload) == ["image"] and payload["image"] is image


def test_camera_publish_reads_the_field_name_at_every_call(camera, monkeypatch):
    camera.publish(1, timestamp_ns=1)
    monkeypatch.setattr(facade, "CAMERA_IMAGE_FIELD", "frame")
    camera.publish(2, timestamp_ns=2)
    payloads = [c.kwargs["payload"] for c in camera.image.calls]
    assert payloads == [{"image": 1}, {"frame": 2}]
    assert payloads[0] is not payloads[1]


def test_camera_publish_without_field_name_raises_before_publishing(camera, monkeypatch):
    monkeypatch.delattr(facade, "CAMERA_IMAGE_FIELD")
    with pytest.raises(NameError, match=r"^name 'CAMERA_IMAGE_FIELD' is not defined$"):
        camera.publish(ImageValue(b""), timestamp_ns=1)
    assert camera.image.calls == []


def test_camera_publish_looks_up_the_port_first(camera, monkeypatch):
    monkeypatch.delattr(facade, "CAMERA_IMAGE_FIELD")
    del camera.image
    with pytest.raises(AttributeError, match="image"):
        camera.publish(Explodes(), timestamp_ns=1)


class Step:
    def __init__(self, payload=None, error=None):
        self.payload, self.error, self.calls = payload, error, []

    def to_payload(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.payload


@pytest.fixture
def stepper():
    node = build(facade.RobotStepNode)
    node.robot_step = FakeOutputPort()
    return node


def test_robot_step_publishes_the_payload_object_itself(stepper):
    payload = {"step_id": 1}
    step = Step(payload)
    assert stepper.publish(step, timestamp_ns=-1) is stepper.robot_step.result
    assert step.calls == [((), {})]
    (call,) = stepper.robot_step.calls
    assert call.args == () and call.keywords == ["timestamp_ns", "payload"]
    assert call.kwargs["payload"] is payload and call.kwargs["timestamp_ns"] == -1


def test_robot_step_errors_of_to_payload_pass_through(stepper):
    error = KeyError("observation")
    with pytest.raises(KeyError) as info:
        stepper.publish(Step(error=error), timestamp_ns=1)
    assert info.value is error and stepper.robot_step.calls == []


def test_robot_step_port_is_looked_up_before_to_payload(stepper):
    step = Step({})
    stepper.robot_step = object()
    with pytest.raises(AttributeError, match="publish"):
        stepper.publish(step, timestamp_ns=1)
    assert step.calls == []


def test_robot_step_with_the_real_runtime():
    node = build(facade.RobotStepNode, observation_contract=contract("x"), action_contract=contract("a"))
    step = RobotStep(step_id=4, observation={"x": 1.0}, action={"a": 2.0})
    message = node.publish(step=step, timestamp_ns=10)
    assert message is node.robot_step.published[-1]
    assert message.payload == {"step_id": 4, "observation.x": 1.0, "action.a": 2.0}


# --------------------------------------------------------------------------
# End to end: a camera feeding a robot's action input, in memory
# --------------------------------------------------------------------------


def test_camera_stream_reaches_a_robot_action_handler():
    received = []
    configured = []
    camera = build(facade.CameraNode, on_configure=configured.append)
    robot = build(
        facade.RobotNode,
        action_contract=PayloadContract(fields={"image": FieldContract(kind=ValueKind.IMAGE)}),
        action_handler=received.append,
    )
    InMemoryStream(camera.image, robot.action_command)
    config = camera.configure({"rate_hz": 5})
    assert configured == [config] and config == Config(rate_hz=5)
    image = ImageValue(b"\x89PNG", encoding="png", width=2, height=1)
    message = camera.publish(image, timestamp_ns=1_000)
    (delivered,) = received
    assert delivered.message is message
    assert delivered.port == "action_command"
    assert delivered.payload["image"] is image and delivered.timestamp_ns == 1_000
