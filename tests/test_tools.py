"""The tools that node authors run, given the kit's facade and its plain-Python twin.

Each test drives one tool itself (Sphinx autodoc, unittest.mock's autospec, pydantic's
``validate_call``, pydoc, inspect, traceback) on the facade module of the kit and on
``source_twin``, the same module written in Python source, on the same interpreter, and
compares what the tool gives. The tools find classes and functions by module name, and cut
long texts at fixed widths, so the twin is loaded afresh under the facade's own name and stands
in for it in ``sys.modules`` (and as the attribute of ``vesk_sdk.node``) while a tool looks at
it: then names, sort orders and cut texts are the same on both sides, and only file paths and
line numbers can differ.
"""

from __future__ import annotations

import builtins
import contextlib
import functools
import importlib.machinery
import importlib.util
import inspect
import io
import pydoc
import re
import sys
import traceback
import types
import typing
from pathlib import Path
from unittest import mock

import pydantic
import pytest

import source_twin
import vesk_node
import vesk_sdk.node
import vesk_sdk.node.facade as facade
from facade_fixtures import facade_namespace_kept  # noqa: F401 (autouse)
from facade_fixtures import Config, required_kwargs, source_twin_as_facade

FACADE = facade.__name__
KIT_FILENAME = f"<{FACADE}>"  # the file that the kit's traceback entries name
TWIN_FILE = source_twin.__file__
TWIN = source_twin_as_facade()
SIDES = {"kit": facade, "twin": TWIN}


@contextlib.contextmanager
def standing_in(module: types.ModuleType):
    """`module` is what the name of the facade module finds while the block runs."""
    saved = sys.modules[FACADE], vesk_sdk.node.facade
    names = set(vars(module))
    sys.modules[FACADE] = vesk_sdk.node.facade = module
    try:
        yield module
    finally:
        sys.modules[FACADE], vesk_sdk.node.facade = saved
        if module is TWIN:  # facade_namespace_kept looks after the kit's
            for name in set(vars(module)) - names:  # such as __annotations__, once read
                del vars(module)[name]


def on_both(tool) -> dict:
    """What ``tool(module)`` gives for the kit and for the twin, each while it stands in."""
    results = {}
    for side, module in SIDES.items():
        with standing_in(module):
            results[side] = tool(module)
    return results


def resolve(module: types.ModuleType, path: str):
    obj = module
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def outcome(action):
    """What an action does: ("returned", value) or (error type name, text)."""
    try:
        return "returned", action()
    except Exception as exc:  # noqa: BLE001 - the error is the observation
        return type(exc).__name__, str(exc)


def build(module: types.ModuleType, class_name: str, **overrides):
    """A node of `module`'s class, built with the keywords the kit's class of that name needs."""
    keywords = {**required_kwargs(getattr(facade, class_name)), **overrides}
    return getattr(module, class_name)(**keywords)


# Every function of the seven classes, by qualified name, and the two request adapters.
CLASS_FUNCTIONS = [
    f"{cls}.{name}"
    for cls, names in {
        "SensorNode": ("__init__", "publish_observation"),
        "CameraNode": ("__init__", "publish"),
        "RobotNode": ("__init__", "publish_observation", "_handle_robot_command"),
        "RobotStepNode": ("__init__", "publish"),
        "_ControllerNodeBase": ("__init__", "_handle_robot_command", "_handle_action",
                                "_validate_response"),
        "PolicyNode": ("__init__", "_validate_response"),
        "TeleopNode": ("__init__",),
    }.items()
    for name in names
]
ADAPTERS = ["PolicyNode.__init__.<locals>.<lambda>", "TeleopNode.__init__.<locals>.<lambda>"]
CLASSES = ["SensorNode", "CameraNode", "RobotNode", "RobotStepNode", "_ControllerNodeBase",
           "PolicyNode", "TeleopNode"]


def function_of(module: types.ModuleType, qualname: str):
    if qualname in ADAPTERS:
        return build(module, qualname.split(".")[0])._handler
    cls, name = qualname.split(".")
    return vars(getattr(module, cls))[name]


# ---------------------------------------------------------------------------------------------
# What a function is, and what it carries


def test_kit_functions_are_functions_to_isinstance_and_not_to_the_interpreter():
    for qualname in CLASS_FUNCTIONS + ADAPTERS:
        fn = function_of(facade, qualname)
        assert isinstance(fn, types.FunctionType) and inspect.isfunction(fn), qualname
        assert fn.__class__ is types.FunctionType
        assert type(fn) is not types.FunctionType and type(fn).__name__ == "function"
        assert not issubclass(type(fn), types.FunctionType)
        # The interpreter's own function machinery checks the real type and refuses it.
        with pytest.raises(TypeError):
            types.FunctionType.__code__.__get__(fn)


CLASS_CHANGES = [("an immutable type", lambda fn: setattr(fn, "__class__", type(fn))),
                 ("a mutable class", lambda fn: setattr(fn, "__class__", type("C", (), {}))),
                 ("no class", lambda fn: setattr(fn, "__class__", 5)),
                 ("deletion", lambda fn: delattr(fn, "__class__"))]


@pytest.mark.parametrize("change", [c for _, c in CLASS_CHANGES], ids=[n for n, _ in CLASS_CHANGES])
def test_the_class_cannot_be_changed_as_for_a_source_function(change):
    results = on_both(lambda m: outcome(lambda: change(m.SensorNode.publish_observation)))
    assert results["kit"] == results["twin"]
    assert results["kit"][0] == "TypeError"
    assert facade.SensorNode.publish_observation.__class__ is types.FunctionType


def code_fields(code) -> dict:
    fields = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_name", "co_qualname",
              "co_freevars")
    shown = {f: getattr(code, f) for f in fields}
    shown["parameters"] = code.co_varnames[:code.co_argcount + code.co_kwonlyargcount]
    # The kinds of function (optimized, new locals, nested, varargs, generator, coroutine...).
    shown["kind flags"] = code.co_flags & 0x3FF
    return shown


def attributes(fn) -> dict:
    """What the tools read of a function beyond its signature."""
    shown = {
        "__code__": code_fields(fn.__code__),
        "__defaults__": fn.__defaults__,
        "__kwdefaults__": fn.__kwdefaults__,
        "__annotations__": list(fn.__annotations__.items()),
        "__closure__": None if fn.__closure__ is None else len(fn.__closure__),
        "__globals__ is the module namespace": fn.__globals__ is vars(sys.modules[FACADE]),
        "__builtins__ is the builtins namespace": fn.__builtins__ is vars(builtins),
        "__dict__": fn.__dict__,
        "__wrapped__": hasattr(fn, "__wrapped__"),
        "__doc__": fn.__doc__,
        "__module__": fn.__module__,
    }
    if sys.version_info >= (3, 12):
        shown["__type_params__"] = fn.__type_params__
    if sys.version_info >= (3, 14):
        shown["__annotate__"] = annotate_function(fn.__annotate__)
    return shown


def annotate_function(annotate) -> tuple | None:
    """What matters of an annotate function: its names and what it gives."""
    if annotate is None:
        return None
    return (annotate.__name__, annotate.__qualname__, annotate.__module__,
            inspect.isfunction(annotate), annotate(1), annotate(1) is annotate(1))


@pytest.mark.parametrize("qualname", CLASS_FUNCTIONS + ADAPTERS)
def test_attributes_the_tools_read(qualname):
    results = on_both(lambda m: attributes(function_of(m, qualname)))
    assert results["kit"] == results["twin"]


def with_functools_wraps(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return wrapper


ANNOTATION_READERS = {
    "typing.get_type_hints": lambda fn: repr(typing.get_type_hints(fn)),
    "through functools.wraps": lambda fn: repr(typing.get_type_hints(with_functools_wraps(fn))),
    "signature through functools.wraps": lambda fn: str(inspect.signature(with_functools_wraps(fn))),
}
if sys.version_info >= (3, 14):
    import annotationlib

    ANNOTATION_READERS.update({
        f"annotationlib {format.name}": lambda fn, format=format: annotationlib.get_annotations(
            fn, format=format)
        for format in (annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF,
                       annotationlib.Format.STRING)
    })
    ANNOTATION_READERS.update({
        f"call_annotate_function {format.name}": lambda fn, format=format: None
        if fn.__annotate__ is None else annotationlib.call_annotate_function(fn.__annotate__, format)
        for format in (annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF,
                       annotationlib.Format.STRING)
    })


@pytest.mark.parametrize("qualname", CLASS_FUNCTIONS + ADAPTERS)
def test_annotations_as_the_tools_read_them(qualname):
    def read(module):
        fn = function_of(module, qualname)
        return {name: outcome(lambda: reader(fn)) for name, reader in ANNOTATION_READERS.items()}

    results = on_both(read)
    assert results["kit"] == results["twin"]


@pytest.fixture
def annotations_kept():
    """Put back the annotations and annotate functions that a test changes."""
    saved = [(fn, fn.__annotations__, getattr(fn, "__annotate__", None))
             for module in (facade, TWIN) for fn in (module.SensorNode.publish_observation,)]
    yield
    for fn, annotations, annotate in saved:
        if annotate is not None:
            fn.__annotate__ = annotate
        else:
            fn.__annotations__ = annotations


ANNOTATION_CHANGES = {
    "annotate set to None": lambda fn: setattr(fn, "__annotate__", None),
    "annotate set to None before the first read": lambda fn: (
        setattr(fn, "__annotate__", None), fn.__annotations__),
    "annotate replaced": lambda fn: setattr(fn, "__annotate__", lambda format: {"x": "int"}),
    "annotate giving no dict": lambda fn: setattr(fn, "__annotate__", lambda format: 5),
    "annotations replaced": lambda fn: setattr(fn, "__annotations__", {"y": "str"}),
    "annotations deleted": lambda fn: delattr(fn, "__annotations__"),
    "annotate deleted": lambda fn: delattr(fn, "__annotate__"),
    "annotate not callable": lambda fn: setattr(fn, "__annotate__", 5),
}


@pytest.mark.skipif(sys.version_info < (3, 14), reason="annotate functions arrived in 3.14")
@pytest.mark.parametrize("change", ANNOTATION_CHANGES.values(), ids=ANNOTATION_CHANGES)
def test_annotation_changes_as_for_a_source_function(change, annotations_kept):
    def changed(module):
        fn = module.SensorNode.publish_observation
        if change is ANNOTATION_CHANGES["annotate set to None before the first read"]:
            # A function whose annotations nobody read yet: the kit's makes them on first
            # read, the source function's annotate function does.
            fn.__annotate__ = fn.__annotate__
        first = outcome(lambda: change(fn))
        return {
            "change": first if first[0] != "returned" else None,
            "__annotations__": outcome(lambda: fn.__annotations__),
            "__annotate__ is None": fn.__annotate__ is None,
        }

    results = on_both(changed)
    assert results["kit"] == results["twin"]


# ---------------------------------------------------------------------------------------------
# Sphinx autodoc

SPHINX_PAGE = f"""\
Facade
======

.. automodule:: {FACADE}
   :members:
   :private-members:
   :special-members: __init__
   :undoc-members:
   :show-inheritance:

.. autoclass:: {FACADE}._ControllerNodeBase
   :members:
   :private-members:
   :special-members: __init__
   :undoc-members:

.. automethod:: {FACADE}.PolicyNode._handle_action
   :no-index:

.. autofunction:: {FACADE}.TeleopNode.__init__
   :no-index:
"""


def autodoc_text(directory: Path) -> tuple[str, str]:
    """The facade module documented by Sphinx autodoc to plain text, and the warnings."""
    pytest.importorskip("sphinx")
    from sphinx.application import Sphinx
    from sphinx.pycode import ModuleAnalyzer

    source = directory / "source"
    source.mkdir(parents=True)
    (source / "conf.py").write_text('extensions = ["sphinx.ext.autodoc"]\n')
    (source / "index.rst").write_text(SPHINX_PAGE)
    warnings = io.StringIO()
    ModuleAnalyzer.cache.clear()  # what it found of one module's source, by module name
    app = Sphinx(str(source), str(source), str(directory / "out"), str(directory / "doctrees"),
                 "text", status=None, warning=warnings, freshenv=True)
    app.build()
    ModuleAnalyzer.cache.clear()
    # Only what concerns the module: a second application in one process warns that the
    # first one registered its node classes already.
    own = [line for line in warnings.getvalue().splitlines() if "vesk" in line or "facade" in line]
    return (directory / "out" / "index.txt").read_text(), own


def test_sphinx_autodoc_documents_the_kit_as_its_twin(tmp_path):
    results = on_both(lambda m: autodoc_text(tmp_path / ("kit" if m is facade else "twin")))
    assert results["kit"] == results["twin"]
    text, warnings = results["kit"]
    assert warnings == []
    # Methods are documented as methods, with their signatures.
    assert "publish(image: ImageValue, *, timestamp_ns: int) -> Message" in text
    assert "_handle_action(payload: Mapping[str, " in text


# ---------------------------------------------------------------------------------------------
# unittest.mock: autospec keeps the signatures

AUTOSPEC_CALLS = [
    ("SensorNode", "publish_observation", ({"x": 1},), {"timestamp_ns": 1}),
    ("SensorNode", "publish_observation", ({"x": 1}, 1), {}),
    ("SensorNode", "publish_observation", (), {"observation": {}, "timestamp_ns": 1}),
    ("CameraNode", "publish", (), {"image": b"", "timestamp_ns": 2}),
    ("CameraNode", "publish", (), {}),
    ("RobotStepNode", "publish", (None,), {"timestamp_ns": 3, "extra": 1}),
    ("RobotNode", "_handle_robot_command", ({},), {}),
    ("RobotNode", "_handle_robot_command", ({}, {}), {}),
    ("PolicyNode", "_validate_response", (), {}),
    ("PolicyNode", "_validate_response", (None,), {}),
    ("PolicyNode", "_handle_action", (), {"payload": {}}),
    ("TeleopNode", "_handle_action", (), {"request": {}}),
    ("_ControllerNodeBase", "_handle_robot_command", (), {"payload": {}}),
]
AUTOSPEC_IDS = [f"{c}.{m}{a!r}{k!r}" for c, m, a, k in AUTOSPEC_CALLS]


def recorded(mock_object):
    """The arguments of the last call that a mock saw, less the instance."""
    call = mock_object.call_args
    return None if call is None else (call.args[1:] if len(call.args) else (), call.kwargs)


@pytest.mark.parametrize(("class_name", "method", "args", "kwargs"), AUTOSPEC_CALLS,
                         ids=AUTOSPEC_IDS)
def test_mock_autospec_checks_calls_as_for_the_twin(class_name, method, args, kwargs):
    def autospecced(module):
        shown = {}
        instance = mock.create_autospec(getattr(module, class_name), instance=True)
        shown["create_autospec"] = outcome(lambda: getattr(instance, method)(*args, **kwargs))
        cls = getattr(module, class_name)
        with mock.patch.object(cls, method, autospec=True) as patched:
            node = object.__new__(cls)
            shown["patch.object"] = outcome(lambda: getattr(node, method)(*args, **kwargs))
            shown["patched sees"] = recorded(patched)
        for tool in ("create_autospec", "patch.object"):  # what a mock returns is a new mock
            if shown[tool][0] == "returned":
                shown[tool] = "returned"
        return shown

    results = on_both(autospecced)
    assert results["kit"] == results["twin"]


@pytest.mark.parametrize("keywords", ["required", "missing", "positional"])
def test_mock_autospec_of_a_class_checks_its_constructor(keywords):
    def construct(module):
        cls = mock.create_autospec(module.PolicyNode)
        given = required_kwargs(facade.PolicyNode)
        if keywords == "missing":
            del given["handler"]
        args = (Config,) if keywords == "positional" else ()
        result = outcome(lambda: cls(*args, **given))
        return result[0] if result[0] == "returned" else result

    results = on_both(construct)
    assert results["kit"] == results["twin"]


# ---------------------------------------------------------------------------------------------
# pydantic.validate_call


class RecordingPort:
    def publish(self, **kwargs):
        return kwargs


def bare_node(module, class_name: str, port: str | None = None):
    """An instance of a subclass of the class, not constructed; its repr shows no address."""
    cls = getattr(module, class_name)
    node = object.__new__(type(class_name, (cls,), {"__repr__": lambda self: "<node>"}))
    if port is not None:
        vars(node)[port] = RecordingPort()
    return node


IMAGE = vesk_node.ImageValue(data=b"\xff\xd8", width=2, height=1)
VALIDATED_CALLS = [
    ("SensorNode.publish_observation", "sensor_observation", ({"x": 1.0},), {"timestamp_ns": "5"}),
    ("SensorNode.publish_observation", "sensor_observation", ({"x": 1.0},), {"timestamp_ns": "t"}),
    ("SensorNode.publish_observation", "sensor_observation", ([("x", 1.0)],), {"timestamp_ns": 1}),
    ("SensorNode.publish_observation", "sensor_observation", ({"x": 1.0},), {}),
    ("RobotNode.publish_observation", "robot_observation", ({"x": True},), {"timestamp_ns": 7}),
    ("CameraNode.publish", "image", (IMAGE,), {"timestamp_ns": 9}),
    ("CameraNode.publish", "image", ("not an image",), {"timestamp_ns": 9}),
    ("PolicyNode._validate_response", None,
     (vesk_node.ActionResponse(7, {"a": 0.0}, takeover_requested=True),), {}),
    ("PolicyNode._validate_response", None, (5,), {}),
    ("_ControllerNodeBase._validate_response", None, (), {"reply": None}),
]


@pytest.mark.parametrize("arbitrary_types", [False, True], ids=["default config", "arbitrary types"])
@pytest.mark.parametrize(("qualname", "port", "args", "kwargs"), VALIDATED_CALLS,
                         ids=[f"{q}{a!r}{k!r}" for q, _, a, k in VALIDATED_CALLS])
def test_pydantic_validate_call_validates_as_for_the_twin(qualname, port, args, kwargs,
                                                         arbitrary_types):
    config = {"arbitrary_types_allowed": True} if arbitrary_types else None

    def validated(module):
        fn = function_of(module, qualname)
        decorated = outcome(lambda: pydantic.validate_call(fn, config=config))
        if decorated[0] != "returned":
            return decorated
        wrapper = decorated[1]
        node = bare_node(module, qualname.split(".")[0], port)
        return outcome(lambda: wrapper(node, *args, **kwargs))

    results = on_both(validated)
    assert results["kit"] == results["twin"]


def test_pydantic_validate_call_wraps_kit_functions():
    wrapper = pydantic.validate_call(facade.SensorNode.publish_observation)
    assert wrapper.__wrapped__ is facade.SensorNode.publish_observation
    node = bare_node(facade, "SensorNode", "sensor_observation")
    assert wrapper(node, {"x": 1.0}, timestamp_ns="12") == {"timestamp_ns": 12,
                                                           "payload": {"x": 1.0}}
    adapter = pydantic.validate_call(build(facade, "PolicyNode")._handler)
    with pytest.raises(pydantic.ValidationError, match="Missing required argument"):
        adapter()


# ---------------------------------------------------------------------------------------------
# pydoc and inspect


def file_paths_aside(text: str) -> str:
    for path in (facade.__file__, TWIN_FILE):
        text = text.replace(path, "<file>")
    return re.sub(r" at 0x[0-9a-f]+", " at 0x...", text)


PYDOC_OBJECTS = ["", *CLASSES, "SensorNode.publish_observation", "PolicyNode.__init__",
                 "PolicyNode._handle_action", "_ControllerNodeBase._validate_response"]


@pytest.mark.parametrize("path", PYDOC_OBJECTS, ids=[p or "module" for p in PYDOC_OBJECTS])
def test_pydoc_renders_the_kit_as_its_twin(path):
    def rendered(module):
        obj = resolve(module, path) if path else module
        return file_paths_aside(pydoc.render_doc(obj, renderer=pydoc.plaintext))

    results = on_both(rendered)
    assert results["kit"] == results["twin"]


def test_pydoc_of_a_bound_method_and_an_adapter():
    def rendered(module):
        node = build(module, "PolicyNode")
        return [file_paths_aside(pydoc.render_doc(obj, renderer=pydoc.plaintext))
                for obj in (node._handle_action, node._validate_response, node._handler)]

    results = on_both(rendered)
    assert results["kit"] == results["twin"]


SOURCELESS = "sourceless_twin"


@contextlib.contextmanager
def sourceless_module():
    """A module whose loader has no source, as for a module installed without its .py files."""
    missing = str(Path(TWIN_FILE).with_name("gone") / "twin.py")
    module = types.ModuleType(SOURCELESS)
    module.__loader__ = importlib.machinery.SourcelessFileLoader(SOURCELESS, missing + "c")
    module.__spec__ = importlib.util.spec_from_loader(SOURCELESS, module.__loader__)
    sys.modules[SOURCELESS] = module
    try:
        yield missing
    finally:
        del sys.modules[SOURCELESS]


def unreadable(fn, missing: str):
    """A copy of a source function, of a module without source, whose file cannot be read."""
    copy = types.FunctionType(fn.__code__.replace(co_filename=missing), fn.__globals__,
                              fn.__name__, fn.__defaults__, fn.__closure__)
    for attr in ("__kwdefaults__", "__qualname__", "__doc__"):
        setattr(copy, attr, getattr(fn, attr))
    copy.__module__ = SOURCELESS
    return copy


INSPECTIONS = {
    "isfunction": inspect.isfunction,
    "ismethod": inspect.ismethod,
    "isroutine": inspect.isroutine,
    "ismethoddescriptor": inspect.ismethoddescriptor,
    "isbuiltin": inspect.isbuiltin,
    "iscoroutinefunction": inspect.iscoroutinefunction,
    "isgeneratorfunction": inspect.isgeneratorfunction,
    "isasyncgenfunction": inspect.isasyncgenfunction,
    "signature": lambda fn: str(inspect.signature(fn)),
    "getdoc": inspect.getdoc,
    "getmodule": lambda fn: inspect.getmodule(fn).__name__,
    "getcomments": inspect.getcomments,
}
# For these the twin is a source function whose file cannot be read: they fail alike.
SOURCE_READERS = {
    "getsource": inspect.getsource,
    "getsourcelines": inspect.getsourcelines,
    "findsource": inspect.findsource,
}


@pytest.mark.parametrize("qualname", CLASS_FUNCTIONS + ADAPTERS)
def test_inspect_sees_the_kit_as_its_twin(qualname):
    def inspected(module):
        fn = function_of(module, qualname)
        shown = {name: outcome(lambda: check(fn)) for name, check in INSPECTIONS.items()}
        with sourceless_module() as missing:
            if module is TWIN:
                fn = unreadable(fn, missing)
            for name, read in SOURCE_READERS.items():
                shown[name] = outcome(lambda: read(fn))[0]
        return shown

    results = on_both(inspected)
    assert results["kit"] == results["twin"]
    assert results["kit"]["getsource"] == "OSError"


@pytest.mark.parametrize("class_name", CLASSES)
def test_inspect_members_and_class_attributes(class_name):
    def members(module):
        cls = getattr(module, class_name)
        return {
            "getmembers isfunction": [n for n, _ in inspect.getmembers(cls, inspect.isfunction)],
            "getmembers isroutine": [n for n, _ in inspect.getmembers(cls, inspect.isroutine)],
            # Data attributes aside: a class statement of source also records its first line
            # and the attributes its methods assign (3.13+), which the kit's does not.
            "classify_class_attrs": sorted(
                (a.name, a.kind, a.defining_class.__name__) for a in inspect.classify_class_attrs(cls)
                if a.defining_class.__module__ == FACADE and a.kind != "data"),
            "inherited __init__ doc": inspect.getdoc(cls.__init__),
        }

    results = on_both(members)
    assert results["kit"] == results["twin"]


# ---------------------------------------------------------------------------------------------
# Tracebacks


class Boom(Exception):
    pass


def raise_boom(*args):
    raise Boom("raised on purpose")


def reply(step_id, takeover=False):
    return lambda request: vesk_node.ActionResponse(step_id, {"a": 0.0}, takeover_requested=takeover)


REQUEST = {"observation_step_id": 7, "x": 1.0}


class RaisingPort:
    def publish(self, **kwargs):
        raise_boom()


def publishing_through(port_attr, class_name, method, *args):
    def call(module):
        node = build(module, class_name)
        setattr(node, port_attr, RaisingPort())
        return getattr(node, method)(*args, timestamp_ns=1)

    return call


def without_global(module, name, action):
    value = vars(module).pop(name)
    try:
        return action()
    finally:
        vars(module)[name] = value


TRACEBACK_CASES = {
    "author's policy handler raises": lambda m: build(m, "PolicyNode", handler=raise_boom)
    ._handle_action(REQUEST),
    "author's teleop handler raises": lambda m: build(m, "TeleopNode", handler=raise_boom)
    ._handle_action(REQUEST),
    "step-id mismatch": lambda m: build(m, "PolicyNode", handler=reply(8))._handle_action(REQUEST),
    "takeover refused": lambda m: build(m, "PolicyNode", handler=reply(7, True))
    ._handle_action(REQUEST),
    "request without a step id": lambda m: build(m, "TeleopNode", handler=reply(7))
    ._handle_action({"x": 1.0}),
    "request the runtime type refuses": lambda m: build(m, "PolicyNode", handler=reply(7))
    ._handle_action(None),
    "command handler raises": lambda m: build(m, "RobotNode", command_handler=raise_boom)
    ._handle_robot_command({"command": "home"}),
    "port raises": publishing_through("sensor_observation", "SensorNode", "publish_observation",
                                      {"x": 1.0}),
    "image port raises": publishing_through("image", "CameraNode", "publish", IMAGE),
    "constructor chain fails in the runtime": lambda m: build(m, "PolicyNode", action_contract=5),
    "global name missing": lambda m: without_global(m, "CAMERA_IMAGE_FIELD",
                                                    lambda: build(m, "CameraNode")),
    "refused call": lambda m: build(m, "SensorNode").publish_observation(),
}


def failure(call, module):
    try:
        call(module)
    except Exception as exc:  # noqa: BLE001 - the error is the observation
        return exc
    raise AssertionError("the call did not fail")


def entries(error: BaseException) -> list[traceback.FrameSummary]:
    """The traceback entries below the frame that caught the error."""
    return list(traceback.extract_tb(error.__traceback__))[2:]


@pytest.mark.parametrize("case", TRACEBACK_CASES.values(), ids=TRACEBACK_CASES)
def test_tracebacks_hold_the_kit_functions_as_they_hold_the_twins(case):
    def seen(module):
        error = failure(case, module)
        shown = entries(error)
        kit_side = module is facade
        own = [e for e in shown if e.filename == (KIT_FILENAME if kit_side else TWIN_FILE)]
        return {
            "error": traceback.format_exception_only(type(error), error),
            "names": [e.name for e in shown],
            "own entries": [e.name for e in own],
            "positions": [(e.lineno, e.line) for e in own] if kit_side else None,
        }

    results = on_both(seen)
    kit, twin = results["kit"], results["twin"]
    assert {**kit, "positions": None} == twin
    # No source line is claimed for an entry of the kit: line 0, and no text.
    assert all(lineno == 0 and not line for lineno, line in kit["positions"])


def test_an_error_passes_out_as_it_came_with_the_kit_entries():
    error = Boom("the author's")
    def handler(request):
        raise error

    node = build(facade, "PolicyNode", handler=handler)
    with pytest.raises(Boom) as info:
        node._handle_action(REQUEST)
    assert info.value is error
    assert error.args == ("the author's",) and error.__context__ is None and error.__cause__ is None
    tb = error.__traceback__
    frames = []
    while tb is not None:
        frames.append(tb.tb_frame)
        tb = tb.tb_next
    kit_frames = [f for f in frames if f.f_code.co_filename == KIT_FILENAME]
    assert [f.f_code.co_qualname for f in kit_frames] == [
        "_ControllerNodeBase._handle_action", "PolicyNode.__init__.<locals>.<lambda>"]
    for frame in kit_frames:
        assert frame.f_globals is vars(facade)
        assert frame.f_locals == {} and frame.f_lineno == 0
    # Every error of one function shares its frames' code object.
    with pytest.raises(Boom) as again:
        node._handle_action(REQUEST)
    assert again.value.__traceback__.tb_next.tb_frame.f_code is kit_frames[0].f_code


def printed(error: BaseException, capsys) -> list[str]:
    """The error as the interpreter's hook and the traceback module print it."""
    sys.__excepthook__(type(error), error, error.__traceback__)
    hook = capsys.readouterr().err
    return [hook, "".join(traceback.format_exception(error))]


def test_printed_tracebacks_show_no_source_for_kit_entries(capsys):
    error = failure(TRACEBACK_CASES["takeover refused"], facade)
    for text in printed(error, capsys):
        lines = text.splitlines()
        kit_lines = [i for i, line in enumerate(lines) if KIT_FILENAME in line]
        assert [lines[i].strip() for i in kit_lines] == [
            f'File "{KIT_FILENAME}", line 0, in _handle_action',
            f'File "{KIT_FILENAME}", line 0, in _validate_response']
        # What follows each kit entry is the next entry or the error, never a source line.
        for i in kit_lines:
            following = lines[i + 1].strip()
            assert following.startswith("File ") or following.startswith("ValueError"), text
