"""The facade's methods are native objects that must pass for Python functions.

Each method is checked against its twin in ``source_twin``, the facade module
written in Python source (under ``from __future__ import annotations`` like the
facade module, with the same parameters, defaults, annotation texts and
documentation). Whatever the interpreter shows of a Python function (signature,
metadata, code object, binding, the TypeError texts of bad calls) must be the
same for both.
"""

from __future__ import annotations

import builtins
import copy
import gc
import inspect
import pickle
import re
import sys
import types
import typing
import weakref

import pytest

import vesk_sdk.node.facade as facade
from facade_fixtures import facade_namespace_kept  # noqa: F401 (autouse)
from facade_fixtures import (Config, FakeOutputPort, Recorder, build, required_kwargs,
                             source_twin_as_facade)

# The twins, in a copy of source_twin that bears the facade's module name.
TWIN = source_twin_as_facade()

CLASS_METHODS = {
    "SensorNode": ("__init__", "publish_observation"),
    "CameraNode": ("__init__", "publish"),
    "RobotNode": ("__init__", "publish_observation", "_handle_robot_command"),
    "RobotStepNode": ("__init__", "publish"),
    "_ControllerNodeBase": ("__init__", "_handle_robot_command", "_handle_action", "_validate_response"),
    "PolicyNode": ("__init__", "_validate_response"),
    "TeleopNode": ("__init__",),
}
METHODS = [f"{c}.{m}" for c, ms in CLASS_METHODS.items() for m in ms]


def native(qualname: str):
    cls, name = qualname.split(".")
    return vars(getattr(facade, cls))[name]


def twin(qualname: str):
    cls, name = qualname.split(".")
    return vars(getattr(TWIN, cls))[name]


FUNCTION_STATE = ("__qualname__", "__name__", "__module__", "__doc__", "__defaults__")


@pytest.fixture
def restore_functions():
    """Undo changes that a test makes to the natives and to the twins."""
    saved = []
    for qualname in METHODS:
        for fn in (native(qualname), twin(qualname)):
            kwdefaults = fn.__kwdefaults__
            saved.append((
                fn,
                {a: getattr(fn, a) for a in FUNCTION_STATE},
                kwdefaults,
                None if kwdefaults is None else dict(kwdefaults),
                fn.__annotations__,
                dict(fn.__annotations__),
                dict(fn.__dict__),
                getattr(fn, "__annotate__", None),
            ))
    yield
    for fn, state, kwdefaults, kwdefaults_copy, annotations, annotations_copy, attrs, annotate \
            in saved:
        for attr, value in state.items():
            setattr(fn, attr, value)
        if kwdefaults is not None:
            kwdefaults.clear()
            kwdefaults.update(kwdefaults_copy)
        fn.__kwdefaults__ = kwdefaults
        annotations.clear()
        annotations.update(annotations_copy)
        fn.__annotations__ = annotations
        fn.__dict__.clear()
        fn.__dict__.update(attrs)
        if annotate is not None:  # 3.14: setting __annotations__ dropped it
            fn.__annotate__ = annotate


def outcome(fn, call):
    """What a call does: its exception's type and text, or 'returned'."""
    try:
        call(fn)
    except Exception as exc:  # noqa: BLE001 - the exception is the observation
        return type(exc), str(exc)
    return "returned"


# --------------------------------------------------------------------------
# Metadata
# --------------------------------------------------------------------------


@pytest.mark.parametrize("qualname", METHODS)
def test_metadata_matches_python_twin(qualname):
    fn, ref = native(qualname), twin(qualname)
    assert inspect.signature(fn) == inspect.signature(ref)
    assert list(fn.__annotations__.items()) == list(ref.__annotations__.items())
    kwdefaults = fn.__kwdefaults__
    assert (None if kwdefaults is None else list(kwdefaults.items())) == (
        None if ref.__kwdefaults__ is None else list(ref.__kwdefaults__.items())
    )
    assert fn.__defaults__ == ref.__defaults__ is None
    assert fn.__doc__ == ref.__doc__
    assert (fn.__name__, fn.__qualname__) == (ref.__name__, qualname)
    assert fn.__module__ == ref.__module__ == "vesk_sdk.node.facade"
    assert fn.__dict__ == {}
    assert set(dir(fn)) == set(dir(ref))


@pytest.mark.parametrize("qualname", METHODS)
def test_code_object_describes_the_parameters(qualname):
    fn, ref = native(qualname), twin(qualname)
    code, ref_code = fn.__code__, ref.__code__
    assert type(code) is types.CodeType
    attrs = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_name", "co_flags", "co_freevars")
    assert {a: getattr(code, a) for a in attrs} == {a: getattr(ref_code, a) for a in attrs}
    nparams = code.co_argcount + code.co_kwonlyargcount
    assert code.co_varnames[:nparams] == ref_code.co_varnames[:nparams]
    assert code.co_nlocals >= nparams
    assert code.co_qualname == qualname


# --------------------------------------------------------------------------
# Annotate functions (3.14): the compiler gives every annotated def one
# --------------------------------------------------------------------------

needs_annotate = pytest.mark.skipif(sys.version_info < (3, 14), reason="__annotate__ arrived in 3.14")


def result_of(action):
    """What `action()` gives: ("ok", value) or the exception's type name and text."""
    try:
        return "ok", action()
    except Exception as exc:  # noqa: BLE001 - the exception is the observation
        return type(exc).__name__, str(exc)


# Calls of an annotate function. FORWARDREF (3) and STRING (4) are left out on purpose: the
# compiler's declines them, for annotationlib to run its code again in other globals, which a
# native body can't offer; the kit's gives them itself (what annotationlib makes of both is
# compared with the twin's in test_tools).
ANNOTATE_CALLS = {
    "value": lambda a: a(1), "fake-globals": lambda a: a(2), "unknown-format": lambda a: a(5),
    "keyword": lambda a: a(format=1), "keyword-too": lambda a: a(1, format=1),
    "no-format": lambda a: a(), "two-formats": lambda a: a(1, 2),
    "unknown-keyword": lambda a: a(1, formt=1), "not-comparable": lambda a: a("1"),
}


@needs_annotate
@pytest.mark.parametrize("qualname", METHODS)
def test_annotate_function_matches_the_twin(qualname):
    fn, ref = native(qualname), twin(qualname)
    if ref.__annotate__ is None:  # changed by an earlier test: the kit's must be None too
        assert fn.__annotate__ is None
        return
    kit, source = fn.__annotate__, ref.__annotate__
    assert type(kit) is type(fn) and kit is fn.__annotate__
    attrs = ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__",
             "__closure__", "__annotate__", "__annotations__", "__type_params__", "__dict__")
    assert {a: getattr(kit, a) for a in attrs} == {a: getattr(source, a) for a in attrs}
    assert kit.__module__ == fn.__module__ and kit.__globals__ is fn.__globals__
    assert inspect.signature(kit) == inspect.signature(source)
    code_attrs = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags",
                  "co_name", "co_qualname", "co_freevars")
    assert ({a: getattr(kit.__code__, a) for a in code_attrs}
            == {a: getattr(source.__code__, a) for a in code_attrs})
    assert set(dir(kit)) == set(dir(source))
    for name, call in ANNOTATE_CALLS.items():
        assert result_of(lambda: call(kit)) == result_of(lambda: call(source)), name
    assert kit(1) == fn.__annotations__ and kit(1) is not kit(1)
    assert pickle.loads(pickle.dumps(kit)) is kit


@needs_annotate
@pytest.mark.parametrize("qualname", METHODS)
def test_annotations_in_every_format_match_the_twin(qualname):
    import annotationlib

    fn, ref = native(qualname), twin(qualname)
    for fmt in annotationlib.Format:
        assert (result_of(lambda: annotationlib.get_annotations(fn, format=fmt))
                == result_of(lambda: annotationlib.get_annotations(ref, format=fmt))), fmt
        assert (result_of(lambda: str(inspect.signature(fn, annotation_format=fmt)))
                == result_of(lambda: str(inspect.signature(ref, annotation_format=fmt)))), fmt


def fresh_twin_of_camera_publish():
    def publish(self, image: ImageValue, *, timestamp_ns: int) -> Message:  # noqa: F821
        """Publish one encoded image at its capture timestamp."""

    return publish


# Steps that change a function's annotations or its annotate function; after each, what the
# two attributes show.
ANNOTATION_STEPS = [
    ("read annotations", lambda f: f.__annotations__),
    ("assign annotate", lambda f: setattr(f, "__annotate__", lambda fmt: {"image": "bytes"})),
    ("read annotations", lambda f: f.__annotations__),
    ("assign non-dict annotate", lambda f: setattr(f, "__annotate__", lambda fmt: 5)),
    ("read annotations", lambda f: f.__annotations__),
    ("assign None", lambda f: setattr(f, "__annotate__", None)),
    ("read annotations", lambda f: f.__annotations__),
    ("assign annotations", lambda f: setattr(f, "__annotations__", {"x": "int"})),
    ("assign non-callable", lambda f: setattr(f, "__annotate__", 5)),
    ("delete annotate", lambda f: delattr(f, "__annotate__")),
    ("delete annotations", lambda f: delattr(f, "__annotations__")),
    ("read annotations", lambda f: f.__annotations__),
]


@needs_annotate
def test_annotate_and_annotations_change_together_as_for_python(restore_functions):
    kit = native("CameraNode.publish")
    kit.__annotate__ = kit.__annotate__  # as a fresh def: annotations unread
    source = fresh_twin_of_camera_publish()

    own = {id(kit): kit.__annotate__, id(source): source.__annotate__}

    def state(f):
        annotate = f.__annotate__
        return None if annotate is None else "own" if annotate is own[id(f)] else "assigned"

    for step, change in ANNOTATION_STEPS:
        assert result_of(lambda: change(kit)) == result_of(lambda: change(source)), step
        assert state(kit) == state(source), step


@pytest.mark.parametrize("qualname", [q for q in METHODS if q.endswith(".__init__")])
def test_constructors_close_over_their_class_for_zero_argument_super(qualname):
    fn = native(qualname)
    assert fn.__code__.co_freevars == ("__class__",)
    assert [cell.cell_contents for cell in fn.__closure__] == [getattr(facade, qualname.split(".")[0])]


@pytest.mark.parametrize("qualname", [q for q in METHODS if not q.endswith(".__init__")])
def test_other_methods_have_no_closure(qualname):
    assert native(qualname).__closure__ is None


def test_functions_hold_their_own_default_and_annotation_dicts():
    fns = [native(q) for q in METHODS]
    kwdefaults = [f.__kwdefaults__ for f in fns if f.__kwdefaults__ is not None]
    annotations = [f.__annotations__ for f in fns]
    assert len({id(d) for d in kwdefaults}) == len(kwdefaults) == 7
    assert len({id(d) for d in annotations}) == len(annotations)


@pytest.mark.parametrize("qualname", METHODS)
def test_type_hints_resolve_in_the_facade_namespace(qualname):
    hints = typing.get_type_hints(native(qualname))
    assert hints == typing.get_type_hints(twin(qualname), globalns=vars(facade))
    assert list(hints) == list(native(qualname).__annotations__)


def test_type_hints_name_the_facade_objects():
    hints = typing.get_type_hints(facade.RobotNode.__init__)
    assert hints["action_handler"] == facade.ActionCommandHandler
    assert hints["observation_contract"] is facade.PayloadContract
    assert hints["return"] is type(None)
    assert typing.get_type_hints(facade.PolicyNode.__init__)["handler"] == facade.PolicyHandler


def test_globals_and_builtins_are_the_module_dict_and_builtins():
    fn = facade.SensorNode.publish_observation
    assert fn.__globals__ is vars(facade)
    assert fn.__builtins__ is vars(builtins)


@pytest.mark.parametrize("qualname", ["SensorNode.publish_observation", "_ControllerNodeBase._handle_action"])
def test_repr_names_the_qualified_name(qualname, restore_functions):
    fn = native(qualname)
    assert repr(fn) == f"<function {qualname} at {hex(id(fn))}>"
    fn.__qualname__ = "Elsewhere.renamed"
    assert re.fullmatch(r"<function Elsewhere\.renamed at 0x[0-9a-f]+>", repr(fn))


@pytest.mark.parametrize("qualname", METHODS)
def test_pickle_and_copies_give_the_same_object(qualname):
    fn = native(qualname)
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert copy.copy(fn) is fn
    assert copy.deepcopy(fn) is fn


def test_functions_are_hashable_weakly_referable_and_compare_by_identity():
    fn = facade.CameraNode.publish
    assert weakref.ref(fn)() is fn
    assert {fn: 1}[fn] == 1
    assert fn == fn and fn != facade.RobotStepNode.publish


# --------------------------------------------------------------------------
# Attributes that can be set, and those that cannot
# --------------------------------------------------------------------------

SETTERS = [
    ("__name__", "renamed"),
    ("__name__", 5),
    ("__qualname__", "Other.renamed"),
    ("__qualname__", None),
    ("__doc__", 42),
    ("__module__", None),
    ("__annotations__", {"x": "int"}),
    ("__annotations__", ["x"]),
    ("__kwdefaults__", None),
    ("__kwdefaults__", {"timestamp_ns": 1}),
    ("__kwdefaults__", ("timestamp_ns", 1)),
    ("__defaults__", ({},)),
    ("__defaults__", [1]),
    ("__dict__", {"tag": 1}),
    ("__dict__", 3),
    ("__globals__", {}),
    ("__closure__", ()),
    ("__builtins__", {}),
]


@pytest.mark.parametrize(("attr", "value"), SETTERS, ids=[f"{a}={v!r}" for a, v in SETTERS])
def test_attribute_assignment_behaves_as_for_python_functions(attr, value, restore_functions):
    def assign(fn):
        setattr(fn, attr, value)
        return getattr(fn, attr)

    fn, ref = native("SensorNode.publish_observation"), twin("SensorNode.publish_observation")
    results = []
    for f in (fn, ref):
        try:
            results.append(("set", assign(f)))
        except Exception as exc:  # noqa: BLE001
            results.append((type(exc), str(exc)))
    assert results[0] == results[1]


DELETIONS = ["__name__", "__qualname__", "__doc__", "__module__", "__annotations__", "__kwdefaults__",
             "__defaults__", "__dict__", "__globals__"]


@pytest.mark.parametrize("attr", DELETIONS)
def test_attribute_deletion_behaves_as_for_python_functions(attr, restore_functions):
    def delete(fn):
        delattr(fn, attr)
        return getattr(fn, attr, "<absent>")

    results = []
    for f in (native("RobotNode.__init__"), twin("RobotNode.__init__")):
        try:
            results.append(("deleted", delete(f)))
        except Exception as exc:  # noqa: BLE001
            results.append((type(exc), str(exc)))
    assert results[0] == results[1]


def test_custom_attributes_live_in_the_function_dict(restore_functions):
    fn = facade.TeleopNode.__init__
    fn.tag = "marked"
    vars(fn)["other"] = 2
    assert fn.__dict__ == {"tag": "marked", "other": 2}
    assert fn.other == 2
    del fn.tag
    assert not hasattr(fn, "tag")


# --------------------------------------------------------------------------
# Binding as a method
# --------------------------------------------------------------------------


def test_class_access_gives_the_function_and_instance_access_binds_it():
    fn = vars(facade.SensorNode)["publish_observation"]
    assert facade.SensorNode.publish_observation is fn
    assert fn.__get__(None, facade.SensorNode) is fn
    node = build(facade.SensorNode)
    bound = node.publish_observation
    assert type(bound) is types.MethodType
    assert bound.__self__ is node and bound.__func__ is fn
    assert bound == node.publish_observation and bound is not node.publish_observation
    assert bound({"x": 1}, timestamp_ns=3) is node.sensor_observation.published[-1]
    assert inspect.signature(bound) == inspect.signature(twin("SensorNode.publish_observation").__get__(object()))


def test_subclasses_inherit_the_same_function_objects():
    class MyPolicy(facade.PolicyNode):
        pass

    assert MyPolicy.__init__ is facade.PolicyNode.__init__
    assert MyPolicy._handle_action is vars(facade._ControllerNodeBase)["_handle_action"]
    assert facade.TeleopNode._validate_response is vars(facade._ControllerNodeBase)["_validate_response"]


def test_function_objects_outlive_a_discarded_subclass():
    class Temporary(facade.SensorNode):
        pass

    probe = weakref.ref(Temporary)
    fn_ref = weakref.ref(Temporary.publish_observation)
    del Temporary
    gc.collect()
    assert probe() is None
    assert fn_ref() is facade.SensorNode.publish_observation


# --------------------------------------------------------------------------
# Garbage collection of the per-node adapters
# --------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [facade.PolicyNode, facade.TeleopNode])
@pytest.mark.parametrize("cycle", ["closure", "function dict"])
def test_adapter_in_a_reference_cycle_is_collected(cls, cycle):
    class Handler:
        def __call__(self, step):
            return None

    handler = Handler()
    node = build(cls, handler=handler)
    adapter = node._handler
    if cycle == "closure":
        handler.node = node  # node -> adapter -> closure -> handler -> node
    else:
        adapter.node = node  # node -> adapter -> adapter.__dict__ -> node
    refs = weakref.ref(node), weakref.ref(adapter)
    del node, adapter, handler
    gc.collect()
    assert [r() for r in refs] == [None, None]


# --------------------------------------------------------------------------
# Calls that the argument binding refuses
# --------------------------------------------------------------------------


def _call_shapes(qualname):
    sig = inspect.signature(twin(qualname))
    positional = [p for p in sig.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    kwonly = [p.name for p in sig.parameters.values() if p.kind is p.KEYWORD_ONLY and p.default is p.empty]
    pos_values = [None] * len(positional)
    required = dict.fromkeys(kwonly)
    shapes = {
        "no arguments": lambda f: f(),
        "one positional too many": lambda f: f(*pos_values, "extra", **required),
        "positional too many without keywords": lambda f: f(*pos_values, "extra", "more"),
        "unrelated keyword": lambda f: f(*pos_values, zzz_unknown=1, **required),
        "non-string keyword": lambda f: f(*pos_values, **{1: 2}),
        "keyword repeated through unpacking": lambda f: f(
            *pos_values, **{positional[-1].name: 1}, **{positional[-1].name: 2}),
    }
    last = kwonly[-1] if kwonly else positional[-1].name
    near_miss = {k: None for k in kwonly if k != last}
    near_miss[last[:-1]] = None
    if kwonly:
        shapes["near-miss keyword"] = lambda f: f(*pos_values, **near_miss)
    else:
        shapes["near-miss keyword"] = lambda f: f(*pos_values[:-1], **near_miss)
    if len(positional) > 1:
        shapes["value by position and by keyword"] = lambda f: f(
            *pos_values, **{positional[1].name: None}, **required)
        shapes["missing positional"] = lambda f: f(None, **required)
    else:
        shapes["self by position and by keyword"] = lambda f: f(None, self=None, **required)
    for missing in (1, 2, 3, len(kwonly)):
        if 0 < missing <= len(kwonly):
            kept = dict.fromkeys(kwonly[:-missing])
            shapes[f"missing {missing} keyword-only"] = lambda f, kept=kept: f(*pos_values, **kept)
    return shapes


CALL_CASES = [
    pytest.param(qualname, shape, id=f"{qualname}-{name}")
    for qualname in METHODS
    for name, shape in _call_shapes(qualname).items()
]


@pytest.mark.parametrize(("qualname", "call"), CALL_CASES)
def test_refused_calls_raise_the_same_type_error_as_python(qualname, call):
    result = outcome(native(qualname), call)
    assert result == outcome(twin(qualname), call)
    assert result[0] is TypeError


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: facade.RobotNode.__init__(object()),
         "RobotNode.__init__() missing 5 required keyword-only arguments: 'config_type', "
         "'observation_contract', 'action_contract', 'action_handler', and 'command_handler'"),
        (lambda: facade.SensorNode.__init__(object(), Config, observation_contract=None, config_type=Config),
         "SensorNode.__init__() takes 1 positional argument but 2 positional arguments "
         "(and 2 keyword-only arguments) were given"),
        (lambda: facade.CameraNode.publish(object(), object(), 5),
         "CameraNode.publish() takes 2 positional arguments but 3 were given"),
        (lambda: facade.SensorNode.publish_observation(object(), {}),
         "SensorNode.publish_observation() missing 1 required keyword-only argument: 'timestamp_ns'"),
        (lambda: facade.RobotStepNode.publish(object(), timestamp_ns=1),
         "RobotStepNode.publish() missing 1 required positional argument: 'step'"),
        (lambda: facade.PolicyNode._validate_response(object(), response=None, reply=None),
         "PolicyNode._validate_response() got an unexpected keyword argument 'reply'"),
    ],
    ids=["missing five", "extra positional", "timestamp by position", "missing timestamp",
         "missing step", "unexpected keyword"],
)
def test_refused_call_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.skipif(sys.version_info < (3, 13), reason="suggestions arrived in 3.13")
def test_near_miss_keyword_gets_a_suggestion():
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'timestamp_n'\. Did you mean 'timestamp_ns'\?$"):
        facade.SensorNode.publish_observation(object(), {}, timestamp_n=1)


# --------------------------------------------------------------------------
# Changes to the function objects at run time
# --------------------------------------------------------------------------

RUNTIME_CHANGES = [
    ("SensorNode.__init__", "__qualname__", "Renamed.init", lambda f: f(None)),
    ("SensorNode.__init__", "__name__", "renamed", lambda f: f(None)),
    ("CameraNode.publish", "__module__", "elsewhere", lambda f: f(None, image=1, **{"image": 2})),
    ("CameraNode.publish", "__module__", None, lambda f: f(None, image=1, **{"image": 2})),
    ("SensorNode.__init__", "__kwdefaults__", None, lambda f: f(None, config_type=1)),
    ("SensorNode.__init__", "__kwdefaults__", {"config_type": 1}, lambda f: f(None)),
    ("SensorNode.__init__", "__defaults__", (None,), lambda f: f(config_type=1)),
    ("SensorNode.publish_observation", "__defaults__", (None,), lambda f: f(timestamp_ns=1)),
]


@pytest.mark.parametrize(
    ("qualname", "attr", "value", "call"),
    RUNTIME_CHANGES,
    ids=[f"{q}-{a}={v!r}" for q, a, v, _ in RUNTIME_CHANGES],
)
def test_changed_metadata_changes_the_refusals_as_for_python(qualname, attr, value, call, restore_functions):
    fn, ref = native(qualname), twin(qualname)
    before = outcome(fn, call)
    setattr(fn, attr, value)
    setattr(ref, attr, value)
    after = outcome(fn, call)
    assert after == outcome(ref, call)
    assert after[0] is TypeError
    if attr != "__name__":
        assert after != before


def test_qualname_change_shows_in_the_error_text(restore_functions):
    fn = facade.RobotStepNode.publish
    fn.__qualname__ = "Anchor.send"
    with pytest.raises(TypeError, match=r"^Anchor\.send\(\) missing 1 required positional argument: 'step'$"):
        fn(object(), timestamp_ns=1)


def test_positional_defaults_set_at_run_time_are_used(restore_functions):
    node = build(facade.SensorNode)
    facade.SensorNode.publish_observation.__defaults__ = ({"x": 1},)
    message = node.publish_observation(timestamp_ns=4)
    assert (message.payload, message.timestamp_ns) == ({"x": 1}, 4)


def test_surplus_positional_defaults_fill_from_the_right_as_for_python(restore_functions):
    node = build(facade.SensorNode)
    observation = {"x": 2}
    facade.SensorNode.publish_observation.__defaults__ = ("unused", node, observation)
    message = facade.SensorNode.publish_observation(timestamp_ns=6)
    assert message is node.sensor_observation.published[-1]
    assert message.payload == observation and message.payload is not observation


def test_keyword_defaults_are_read_at_each_call(restore_functions):
    facade.RobotNode.__init__.__kwdefaults__["input_capacity"] = 4
    assert build(facade.RobotNode).action_command.capacity == 4
    facade.SensorNode.publish_observation.__kwdefaults__ = {"timestamp_ns": -9}
    node = build(facade.SensorNode)
    node.sensor_observation = port = FakeOutputPort()
    node.publish_observation({"x": 1})
    assert port.calls[0].kwargs["timestamp_ns"] == -9


# --------------------------------------------------------------------------
# Constructors: binding before anything runs, and the global ``super``
# --------------------------------------------------------------------------

NODE_CLASSES = [facade.SensorNode, facade.CameraNode, facade.RobotNode, facade.RobotStepNode,
                facade._ControllerNodeBase, facade.PolicyNode, facade.TeleopNode]
REFUSED_CONSTRUCTIONS = {
    "positional argument": lambda cls, kwargs: cls(Config, **kwargs),
    "missing keyword": lambda cls, kwargs: cls(**dict(list(kwargs.items())[:-1])),
    "unexpected keyword": lambda cls, kwargs: cls(**kwargs, on_pause=None),
}


@pytest.mark.parametrize("cls", NODE_CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("refuse", REFUSED_CONSTRUCTIONS.values(), ids=REFUSED_CONSTRUCTIONS)
def test_refused_constructor_calls_never_reach_node(cls, refuse):
    rec = Recorder(cls)
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\.__init__\(\) "):
        refuse(rec.cls, required_kwargs(cls))
    assert rec.calls == [] and rec.instance is None


@pytest.mark.parametrize("cls", NODE_CLASSES, ids=lambda c: c.__name__)
def test_super_is_a_global_looked_up_at_each_call(cls, monkeypatch):
    events = []
    stop = LookupError("base constructor refused")

    def base_init(*args, **kwargs):
        events.append(("base __init__", args, list(kwargs)))
        raise stop

    def fake_super(*args):
        events.append(("super", args))
        return types.SimpleNamespace(__init__=base_init)

    kwargs = required_kwargs(cls)
    contract_of = getattr(facade, "TeleopRequest" if cls is facade.TeleopNode else "ObservationStep")
    real = contract_of.payload_contract

    def payload_contract(observation_contract):
        events.append(("payload_contract",))
        return real(observation_contract)

    monkeypatch.setattr(contract_of, "payload_contract", payload_contract)
    monkeypatch.setattr(facade, "super", fake_super, raising=False)
    with pytest.raises(LookupError) as info:
        cls(**kwargs)
    assert info.value is stop
    keywords = list(inspect.signature(cls.__init__).parameters)[1:]
    if cls in (facade.PolicyNode, facade.TeleopNode):
        keywords = ["request_contract" if k == "observation_contract" else k for k in keywords]
        assert events[:2] == [("super", ()), ("payload_contract",)]
    else:
        keywords = ["config_type", "on_configure", "on_start", "on_stop", "on_reset_fault", "on_shutdown"]
    assert events[0] == ("super", ()) and events[-1] == ("base __init__", (), keywords)
    monkeypatch.delattr(facade, "super")
    assert type(build(cls)) is cls
