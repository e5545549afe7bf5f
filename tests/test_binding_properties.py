"""Call binding of the facade's functions on random call shapes, against Python twins.

For each function of the facade module (and the two request adapters) the twin is the same
function of ``source_twin``, the facade module written in Python source (loaded under the
facade's module name, which the interpreter's texts show). Hypothesis draws call shapes: a
number of positional values, a random list of keywords (parameter names, near misses and
unknown names, in random order), a keyword repeated through a second mapping, a non-text
keyword, and changed ``__defaults__`` / ``__kwdefaults__``. For every shape both functions must
either raise the same TypeError with the same text, or bind the same values and do the same
with them.

What a function bound is read from what its body does with the values: every value is a probe
that records, in ``LOG``, each attribute read and write, each call and each copy made of it,
and the module globals that the bodies call (``RobotStep``, ``ObservationStep``,
``TeleopRequest``, ``ActionResponse``, ``RobotCommand``) are recording fakes during the call, in
the kit's module and in the twin's. The probes are instances of a subclass of the function's
class whose next base records the base construction, so the real zero-argument ``super`` runs.
"""

from __future__ import annotations

import contextlib
import functools
import inspect
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vesk_sdk.node.facade as facade
from facade_fixtures import required_kwargs, source_twin_as_facade
from vesk_node import Node

TWIN = source_twin_as_facade()

LOG: list[tuple] = []


class Stop(Exception):
    """Ends a body once it has shown the values it received."""


class Token:
    """A value made by a fake along the way, tagged with what it was made from."""

    __slots__ = ("tag",)

    def __init__(self, *tag):
        self.tag = tag


def label(value):
    """What the log shows of a value: a probe's or token's tag, with containers opened."""
    if isinstance(value, _Probe):
        return object.__getattribute__(value, "_label")
    if isinstance(value, Token):
        return value.tag
    if isinstance(value, types.MethodType):
        return ("bound method", label(value.__self__), value.__func__.__qualname__)
    if isinstance(value, dict):
        return {key: label(item) for key, item in value.items()}
    if isinstance(value, tuple):
        return tuple(label(item) for item in value)
    if value is None or type(value) in (int, str, bool):
        return value
    return ("object", type(value).__qualname__)


def labels(args, kwargs):
    return label(tuple(args)), label(dict(kwargs))


class _Recorder:
    """A callable that logs its calls under `kind` (and `owner`), then returns None or stops."""

    def __init__(self, kind, owner, stop=False):
        self.kind, self.owner, self.stop = kind, owner, stop

    def __call__(self, *args, **kwargs):
        LOG.append((self.kind, self.owner, *labels(args, kwargs)))
        if self.stop:
            raise Stop


class _RecordingPort:
    def __init__(self, owner):
        self.owner = owner

    def publish(self, *args, **kwargs):
        LOG.append(("publish", self.owner, *labels(args, kwargs)))
        return Token("message")


PORT_ATTRIBUTES = ("sensor_observation", "robot_observation", "image", "robot_step")


class _Probe:
    """A value that records what a body does with it."""

    def __repr__(self):
        return f"<probe {label(self)}>"

    def __setattr__(self, name, value):
        LOG.append(("set", label(self), name, label(value)))

    def __getattr__(self, name):
        LOG.append(("get", label(self), name))
        if name in PORT_ATTRIBUTES:
            return _RecordingPort(label(self))
        if name == "_handler":
            return _Recorder("_handler", label(self), stop=True)
        if name == "_command_handler":
            return _Recorder("_command_handler", label(self))
        if name == "takeover_requested":
            return False
        raise AttributeError(name)

    def _declare(self, method, args, kwargs):
        LOG.append((method, label(self), *labels(args, kwargs)))
        return Token("port", method)

    def declare_stream_output(self, *args, **kwargs):
        return self._declare("declare_stream_output", args, kwargs)

    def declare_callback_input(self, *args, **kwargs):
        return self._declare("declare_callback_input", args, kwargs)

    def declare_request_server(self, *args, **kwargs):
        return self._declare("declare_request_server", args, kwargs)

    def keys(self):  # dict(probe) copies one entry that names the probe
        return ["label"]

    def __getitem__(self, key):
        return label(self)

    def to_payload(self):
        return Token("payload of", label(self))

    def __call__(self, *args, **kwargs):
        LOG.append(("called", label(self), *labels(args, kwargs)))


def probe_class(module, class_name: str) -> type:
    """Probes for the functions of `module`'s class: instances of a subclass whose next base
    after the class records the base construction instead of running it."""
    owner = getattr(module, class_name)
    controller = class_name in ("PolicyNode", "TeleopNode")

    class Tap(module._ControllerNodeBase if controller else Node):
        def __init__(self, *args, **kwargs):
            LOG.append(("base", label(self), *labels(args, kwargs)))
            if controller and callable(kwargs.get("handler")):
                kwargs["handler"](Token("request payload"))  # shows whom the adapter calls

    return type(f"{owner.__name__}Probe", (_Probe, owner, Tap), {})


def make_probe(cls: type, name: str):
    probe = object.__new__(cls)
    object.__setattr__(probe, "_label", name)
    return probe


def _fake_type(type_name: str, *methods: str, **attributes):
    def recorder(qualname):
        def record(*args, **kwargs):
            LOG.append((qualname, *labels(args, kwargs)))
            return Token(qualname, *labels(args, kwargs))

        return staticmethod(record)

    namespace = {m: recorder(f"{type_name}.{m}") for m in methods}
    return type(type_name, (), {**namespace, **attributes})


FAKE_GLOBALS = {
    "RobotStep": _fake_type("RobotStep", "payload_contract"),
    "ObservationStep": _fake_type("ObservationStep", "payload_contract", "from_payload",
                                  STEP_ID_FIELD="observation_step_id"),
    "TeleopRequest": _fake_type("TeleopRequest", "payload_contract", "from_payload"),
    "ActionResponse": _fake_type("ActionResponse", "payload_contract"),
    "RobotCommand": _fake_type("RobotCommand", "payload_contract", "response_contract",
                               "from_payload"),
}


@contextlib.contextmanager
def fake_globals(module):
    namespace = vars(module)
    saved = {name: namespace[name] for name in FAKE_GLOBALS}
    namespace.update(FAKE_GLOBALS)  # existing names: the namespace keeps its order
    try:
        yield
    finally:
        namespace.update(saved)


# ---------------------------------------------------------------------------------------------
# What each body shows of its bound values.


def _one(log, kind):
    """The first entry of `kind`."""
    return next(entry for entry in log if entry[0] == kind)


def _as_parameters(names, values):
    shown = dict(zip(names, values))
    if len(values) != len(names):
        shown["<count>"] = len(values)
    return shown


def _base(log):
    _, self_label, args, kwargs = _one(log, "base")
    shown = {"self": self_label, **kwargs}
    if args:
        shown["<positional>"] = args
    return shown


def _declared(log, method):
    """The keywords of the first call of a declare method."""
    _, _, _, kwargs = _one(log, method)
    return kwargs


def _stored(log, attribute):
    return next(entry[3] for entry in log if entry[0] == "set" and entry[2] == attribute)


def _made_from(tag, qualname):
    """The arguments a fake was called with, from the tag of the token it made."""
    if tag[0] != qualname:
        return ("unexpected", tag)
    return tag[1]


def show_sensor_init(log):
    return {**_base(log),
            "observation_contract": _declared(log, "declare_stream_output")["payload_contract"]}


def show_robot_step_init(log):
    _, args, _ = _one(log, "RobotStep.payload_contract")
    return {**_base(log), **_as_parameters(("observation_contract", "action_contract"), args)}


def show_robot_init(log):
    callback_input = _declared(log, "declare_callback_input")
    return {
        **_base(log),
        "command_handler": _stored(log, "_command_handler"),
        "observation_contract": _declared(log, "declare_stream_output")["payload_contract"],
        "action_contract": callback_input["payload_contract"],
        "input_capacity": callback_input["capacity"],
        "action_handler": callback_input["callback"],
    }


def show_controller_base_init(log):
    _, args, _ = _one(log, "ActionResponse.payload_contract")
    return {
        **_base(log),
        "handler": _stored(log, "_handler"),
        "request_contract": _declared(log, "declare_request_server")["request"],
        **_as_parameters(("action_contract",), args),
        "command_handler": _stored(log, "_command_handler"),
    }


def show_controller_init(request_type):
    def show(log):
        shown = _base(log)
        request = _made_from(shown.pop("request_contract"), f"{request_type}.payload_contract")
        shown.update(_as_parameters(("observation_contract",), request))
        shown.pop("handler")  # the adapter: what it calls is the bound handler
        _, called, args, _ = _one(log, "called")
        shown["handler"] = called
        assert args == ((f"{request_type}.from_payload", ((("request payload",),)), {}),)
        return shown

    return show


def show_publish_observation(log):
    _, _, _, kwargs = _one(log, "publish")
    return {"self": _one(log, "get")[1], "observation": kwargs["payload"]["label"],
            "timestamp_ns": kwargs["timestamp_ns"]}


def show_camera_publish(log):
    _, _, _, kwargs = _one(log, "publish")
    return {"self": _one(log, "get")[1], "image": kwargs["payload"]["image"],
            "timestamp_ns": kwargs["timestamp_ns"]}


def show_robot_step_publish(log):
    _, _, _, kwargs = _one(log, "publish")
    return {"self": _one(log, "get")[1],
            "step": _made_from(kwargs["payload"], "payload of"),
            "timestamp_ns": kwargs["timestamp_ns"]}


def show_handle_robot_command(log):
    _, args, _ = _one(log, "RobotCommand.from_payload")
    return {"self": _one(log, "get")[1], **_as_parameters(("payload",), args)}


def show_handle_action(log):
    _, self_label, args, _ = _one(log, "_handler")
    return {"self": self_label, **_as_parameters(("payload",), args)}


def show_nothing(log):  # the base's reply hook does nothing with its arguments
    return {}


def show_takeover_check(log):  # reads the reply's flag, never `self`
    return {"response": _one(log, "get")[1]}


def show_adapter(request_type):
    def show(log):
        _, args, _ = _one(log, f"{request_type}.from_payload")
        return _as_parameters(("payload",), args)

    return show


# ---------------------------------------------------------------------------------------------
# The functions under test.


def _adapter(module, class_name):
    node = getattr(module, class_name)(**{**required_kwargs(getattr(facade, class_name)),
                                          "handler": _Recorder("author handler", None)})
    return node._handler


CASES = {
    "SensorNode.__init__": show_sensor_init,
    "SensorNode.publish_observation": show_publish_observation,
    "CameraNode.__init__": _base,
    "CameraNode.publish": show_camera_publish,
    "RobotNode.__init__": show_robot_init,
    "RobotNode.publish_observation": show_publish_observation,
    "RobotNode._handle_robot_command": show_handle_robot_command,
    "RobotStepNode.__init__": show_robot_step_init,
    "RobotStepNode.publish": show_robot_step_publish,
    "_ControllerNodeBase.__init__": show_controller_base_init,
    "_ControllerNodeBase._handle_robot_command": show_handle_robot_command,
    "_ControllerNodeBase._handle_action": show_handle_action,
    "_ControllerNodeBase._validate_response": show_nothing,
    "PolicyNode.__init__": show_controller_init("ObservationStep"),
    "PolicyNode._validate_response": show_takeover_check,
    "TeleopNode.__init__": show_controller_init("TeleopRequest"),
    "PolicyNode.__init__.<locals>.<lambda>": show_adapter("ObservationStep"),
    "TeleopNode.__init__.<locals>.<lambda>": show_adapter("TeleopRequest"),
}
ADAPTERS = {
    "PolicyNode.__init__.<locals>.<lambda>": "PolicyNode",
    "TeleopNode.__init__.<locals>.<lambda>": "TeleopNode",
}


class Side:
    """One function (of the kit or of the twin), its module and its probe class."""

    def __init__(self, module, qualname):
        self.module = module
        if qualname in ADAPTERS:
            class_name = ADAPTERS[qualname]
            self.function = _adapter(module, class_name)
        else:
            class_name, name = qualname.split(".")
            self.function = vars(getattr(module, class_name))[name]
        self.probes = probe_class(module, class_name)


class Subject:
    """One function of the kit and its twin, and the parameters its body shows."""

    def __init__(self, qualname):
        self.qualname = qualname
        self.show = CASES[qualname]
        self.kit, self.twin = Side(facade, qualname), Side(TWIN, qualname)
        self.native = self.kit.function
        self.has_self = qualname not in ADAPTERS
        signature = inspect.signature(self.twin.function)
        self.parameters = list(signature.parameters)
        self.positional_count = sum(
            1 for p in signature.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD)
        self.defaulted = {n for n, p in signature.parameters.items() if p.default is not p.empty}


SUBJECTS = {qualname: Subject(qualname) for qualname in CASES}


def test_twins_have_the_natives_signatures():
    for subject in SUBJECTS.values():
        native, twin = subject.native, subject.twin.function
        assert inspect.signature(native) == inspect.signature(twin)
        assert native.__qualname__ == twin.__qualname__
        assert native.__defaults__ == twin.__defaults__
        assert native.__kwdefaults__ == twin.__kwdefaults__


# ---------------------------------------------------------------------------------------------
# Call shapes.

LEAVE = "leave"


def near_misses(name: str) -> list[str]:
    misses = {name[:-1], name + "s", name.upper(), name.capitalize(), name[1:],
              name.replace("_", ""), name + "_", "_" + name}
    if len(name) > 2:
        misses.add(name[1] + name[0] + name[2:])
    return sorted(m for m in misses if m != name)


ODD_NAMES = ["zzz", "", "x-y", "é", "on_pause", "q" * 41, "Self", "kwargs"]


@functools.lru_cache(maxsize=None)
def _names(names: tuple[str, ...], **bounds) -> st.SearchStrategy:
    return st.sets(st.sampled_from(names), **bounds)


@functools.lru_cache(maxsize=None)
def _odd_keywords(names: tuple[str, ...]) -> st.SearchStrategy:
    """Names that are not parameters (mostly): near misses, odd texts, random words."""
    return st.one_of(
        st.sampled_from(ODD_NAMES),
        st.sampled_from(sorted({m for n in names for m in near_misses(n)})),
        st.from_regex(r"[a-z_]{1,14}", fullmatch=True),
    )


@st.composite
def call_shapes(draw, subject: Subject):
    """A call that often binds: positional values that fit, then the other parameters by
    keyword in random order, some left out; now and then more positional values, extra or
    unknown keywords, a keyword repeated through a second mapping or a non-text keyword."""
    names = tuple(subject.parameters)
    self_given = "none"
    if subject.has_self:
        self_given = draw(st.sampled_from(["positional", "bound", "none"]))
    filled = 0 if self_given == "none" else 1
    slots = subject.positional_count - filled
    positional = draw(st.integers(0, slots) | st.integers(0, 4))
    by_keyword = names[filled + positional:]
    leave_out = [st.just(frozenset())]
    optional = tuple(n for n in by_keyword if n in subject.defaulted)
    if optional:
        leave_out.append(_names(optional, min_size=1))
    if by_keyword:
        leave_out.append(_names(by_keyword, min_size=1, max_size=3))
    omitted = draw(st.one_of(leave_out))
    keywords = list(draw(st.permutations([n for n in by_keyword if n not in omitted])))
    if draw(st.integers(0, 2)) == 0:
        extra = st.lists(st.sampled_from(names) | _odd_keywords(names), min_size=1, max_size=2)
        for name in draw(extra):
            if name not in keywords:
                keywords.insert(draw(st.integers(0, len(keywords))), name)
    repeated = None
    if keywords and draw(st.integers(0, 7)) == 0:
        repeated = draw(st.sampled_from(keywords))
    return {
        "self": self_given,
        "positional": positional,
        "keywords": keywords,
        "repeated": repeated,
        "non-text keyword": draw(st.integers(0, 15)) == 0,
        "defaults": draw(st.sampled_from([LEAVE, LEAVE, None]) | st.integers(0, 3)),
        "kwdefaults": draw(st.sampled_from([LEAVE, LEAVE, None])
                           | st.lists(st.sampled_from(names + ("zzz",)), unique=True, max_size=6)),
        "kwdefaults in place": draw(st.booleans()),
    }


class Values:
    """The probes of one call, each named after where the call puts it."""

    def __init__(self, side: Side, shape: dict):
        probe = lambda name: make_probe(side.probes, name)  # noqa: E731
        self.self = probe("self")
        self.args = [probe(f"pos{i}") for i in range(shape["positional"])]
        self.kwargs = {name: probe(f"kw:{name}") for name in shape["keywords"]}
        self.repeated = ({shape["repeated"]: probe("again")} if shape["repeated"] is not None
                         else None)
        if shape["non-text keyword"]:
            self.kwargs[1] = probe("kw:1")
        defaults = shape["defaults"]
        self.defaults = (tuple(probe(f"def{i}") for i in range(defaults))
                         if isinstance(defaults, int) else defaults)
        kwdefaults = shape["kwdefaults"]
        self.kwdefaults = ({name: probe(f"kwdef:{name}") for name in kwdefaults}
                           if isinstance(kwdefaults, list) else kwdefaults)


def perform(fn, shape, values: Values):
    """Calls `fn` as the shape says; both functions are called through this same code."""
    args = list(values.args)
    if shape["self"] == "bound":
        fn = fn.__get__(values.self)
    elif shape["self"] == "positional":
        args.insert(0, values.self)
    if values.repeated is not None:
        return fn(*args, **values.kwargs, **values.repeated)
    return fn(*args, **values.kwargs)


@contextlib.contextmanager
def changed_defaults(fn, shape, values: Values):
    kwdefaults = fn.__kwdefaults__
    saved = fn.__defaults__, kwdefaults, None if kwdefaults is None else dict(kwdefaults)
    try:
        if values.defaults is not LEAVE:
            fn.__defaults__ = values.defaults
        if values.kwdefaults is None:
            fn.__kwdefaults__ = None
        elif values.kwdefaults is LEAVE:
            pass
        elif shape["kwdefaults in place"] and fn.__kwdefaults__ is not None:
            fn.__kwdefaults__.update(values.kwdefaults)
        else:
            fn.__kwdefaults__ = dict(values.kwdefaults)
        yield
    finally:
        defaults, kwdefaults, contents = saved
        fn.__defaults__ = defaults
        if kwdefaults is not None:
            kwdefaults.clear()
            kwdefaults.update(contents)
        fn.__kwdefaults__ = kwdefaults


def outcome(subject: Subject, side: Side, shape):
    """What a call of the shape does: the TypeError that refuses it, or what the body showed of
    its values together with all that it did with them."""
    values = Values(side, shape)
    with changed_defaults(side.function, shape, values):
        cross_check = signature_outcome(subject, shape, values)
        LOG.clear()
        with fake_globals(side.module):
            try:
                perform(side.function, shape, values)
            except Stop:
                pass
            except Exception as exc:  # noqa: BLE001 - the exception is the observation
                return ("raised", type(exc), str(exc)), values, cross_check
    log = list(LOG)
    try:
        return ("bound", subject.show(log), log), values, cross_check
    except Exception as exc:  # noqa: BLE001 - the body did not do what the probes expect
        return ("unreadable body", repr(exc), log), values, cross_check


def shown_parameters(subject: Subject) -> tuple[str, ...]:
    """The parameters whose values the body shows."""
    return {show_nothing: (), show_takeover_check: ("response",)}.get(
        subject.show, tuple(subject.parameters))


def signature_outcome(subject: Subject, shape, values: Values):
    """What inspect.signature(twin).bind makes of the call: "refused" or the bound labels."""
    signature = inspect.signature(subject.twin.function)
    args = list(values.args)
    if shape["self"] == "bound":
        signature = inspect.signature(subject.twin.function.__get__(values.self))
    elif shape["self"] == "positional":
        args.insert(0, values.self)
    try:
        bound = signature.bind(*args, **values.kwargs, **(values.repeated or {}))
    except TypeError:
        return "refused"
    bound.apply_defaults()
    shown = {name: label(value) for name, value in bound.arguments.items()}
    if shape["self"] == "bound":
        shown["self"] = "self"
    return shown


@pytest.mark.parametrize("qualname", list(SUBJECTS))
@settings(max_examples=200, deadline=None)
@given(data=st.data())
def test_native_binds_every_call_shape_as_python(qualname, data):
    subject = SUBJECTS[qualname]
    shape = data.draw(call_shapes(subject), label="shape")
    twin, values, cross_check = outcome(subject, subject.twin, shape)
    native, _, _ = outcome(subject, subject.kit, shape)
    assert native == twin
    assert twin[0] == "bound" or twin[:2] == ("raised", TypeError)
    # inspect mirrors the interpreter except for more positional defaults than parameters
    surplus = isinstance(values.defaults, tuple) and len(values.defaults) > subject.positional_count
    if not surplus:
        if cross_check == "refused":
            assert twin[0] == "raised"
        else:
            assert {name: cross_check[name] for name in shown_parameters(subject)} == twin[1]
