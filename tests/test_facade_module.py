"""Module level of ``vesk_sdk.node.facade``: namespace, names, aliases and classes."""

from __future__ import annotations

import __future__
import collections.abc
import subprocess
import sys
import textwrap
import typing

import pydantic
import pytest

import vesk_node
import vesk_node.message
import vesk_sdk.node.facade as facade
from facade_fixtures import facade_namespace_kept  # noqa: F401 (autouse)
from facade_fixtures import build

IMPORTED = [
    ("Callable", collections.abc),
    ("Mapping", collections.abc),
    ("Generic", typing),
    ("TypeVar", typing),
    ("ActionResponse", vesk_node),
    ("CallbackInputPort", vesk_node),
    ("FieldContract", vesk_node),
    ("ImageValue", vesk_node),
    ("Node", vesk_node),
    ("ObservationStep", vesk_node),
    ("OverflowPolicy", vesk_node),
    ("PayloadContract", vesk_node),
    ("ReceivedMessage", vesk_node),
    ("RequestServerPort", vesk_node),
    ("RobotCommand", vesk_node),
    ("RobotStep", vesk_node),
    ("StreamOutputPort", vesk_node),
    ("TeleopRequest", vesk_node),
    ("ValueKind", vesk_node),
    ("Message", vesk_node.message),
    ("Payload", vesk_node.message),
    ("Value", vesk_node.message),
    ("BaseModel", pydantic),
]
ALIASES = {
    "PolicyHandler": ("ObservationStep", "ActionResponse"),
    "TeleopHandler": ("TeleopRequest", "ActionResponse"),
    "ActionCommandHandler": ("ReceivedMessage", None),
    "RobotCommandHandler": ("RobotCommand", None),
}
STANDARD_NAMES = {
    "ROBOT_STEP_PORT": "robot_step",
    "CONTROLLER_ACTION_PORT": "action",
    "ROBOT_OBSERVATION_PORT": "robot_observation",
    "ROBOT_ACTION_COMMAND_PORT": "action_command",
    "ROBOT_COMMAND_PORT": "robot_command",
    "SENSOR_OBSERVATION_PORT": "sensor_observation",
    "CAMERA_IMAGE_PORT": "image",
    "CAMERA_IMAGE_FIELD": "image",
}
CLASSES = {
    "SensorNode": ("__init__", "publish_observation"),
    "CameraNode": ("__init__", "publish"),
    "RobotNode": ("__init__", "publish_observation", "_handle_robot_command"),
    "RobotStepNode": ("__init__", "publish"),
    "_ControllerNodeBase": ("__init__", "_handle_robot_command", "_handle_action", "_validate_response"),
    "PolicyNode": ("__init__", "_validate_response"),
    "TeleopNode": ("__init__",),
}
CLASS_DOCS = {
    "SensorNode": "External ``vesk.sensor@1`` producer with one typed observation output.",
    "CameraNode": "External ``vesk.camera@1`` producer using the standard image output.",
    "RobotNode": "External ``vesk.robot@1`` endpoint for observation, action, and commands.",
    "RobotStepNode": "External ``vesk.robot-step@1`` producer with an explicit wire contract.",
    "_ControllerNodeBase": "Shared action and command Request Servers for typed controller facades.",
    "PolicyNode": "External ``vesk.policy@1`` action provider with a required command server.",
    "TeleopNode": "External ``vesk.teleop@1`` action provider with a required command server.",
}
EXPORTS = (
    "CAMERA_IMAGE_FIELD", "CAMERA_IMAGE_PORT", "CONTROLLER_ACTION_PORT", "ROBOT_ACTION_COMMAND_PORT",
    "ROBOT_COMMAND_PORT", "ROBOT_OBSERVATION_PORT", "ROBOT_STEP_PORT", "SENSOR_OBSERVATION_PORT",
    "ActionCommandHandler", "CameraNode", "PolicyHandler", "PolicyNode", "RobotCommandHandler",
    "RobotNode", "RobotStepNode", "SensorNode", "TeleopHandler", "TeleopNode",
)
IMPORT_SYSTEM_ATTRIBUTES = {"__name__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
                            "__builtins__"}


def test_module_documentation_and_kind():
    assert facade.__doc__ == "High-level Node facades for standard Ostrel ports."
    assert facade.__name__ == "vesk_sdk.node.facade"
    assert facade.__package__ == "vesk_sdk.node"
    assert not hasattr(facade, "__path__")


def test_namespace_holds_exactly_the_body_names_in_binding_order():
    body_names = [n for n in vars(facade) if n not in IMPORT_SYSTEM_ATTRIBUTES]
    assert body_names == [
        "__doc__", "annotations", *(n for n, _ in IMPORTED), "ConfigT", *ALIASES, *STANDARD_NAMES,
        *CLASSES, "__all__",
    ]


def test_future_annotations_feature_is_bound():
    assert facade.annotations is __future__.annotations


@pytest.mark.parametrize(("name", "source"), IMPORTED, ids=[n for n, _ in IMPORTED])
def test_imported_names_are_the_source_objects(name, source):
    assert getattr(facade, name) is getattr(source, name)


def test_export_list_and_star_import():
    assert type(facade.__all__) is tuple
    assert facade.__all__ == EXPORTS
    namespace: dict = {}
    exec("from vesk_sdk.node.facade import *", namespace)
    del namespace["__builtins__"]
    assert list(namespace) == list(EXPORTS)
    assert all(namespace[n] is getattr(facade, n) for n in EXPORTS)


def test_config_type_variable():
    config_t = facade.ConfigT
    assert type(config_t) is typing.TypeVar
    assert config_t.__name__ == "ConfigT"
    assert config_t.__bound__ is pydantic.BaseModel
    assert config_t.__constraints__ == ()
    assert (config_t.__covariant__, config_t.__contravariant__) == (False, False)
    if sys.version_info >= (3, 12):
        assert config_t.__infer_variance__ is False
    if sys.version_info >= (3, 13):
        assert not config_t.has_default()
    assert config_t is not vesk_node.node.ConfigT
    assert "ConfigT" not in facade.__all__ and "_ControllerNodeBase" not in facade.__all__


@pytest.mark.parametrize("alias", ALIASES)
def test_handler_aliases_are_callable_subscriptions(alias):
    argument, result = ALIASES[alias]
    argument = getattr(facade, argument)
    result = None if result is None else getattr(facade, result)
    value = getattr(facade, alias)
    assert value == collections.abc.Callable[[argument], result]
    assert type(value) is type(collections.abc.Callable[[int], int])
    assert value.__origin__ is collections.abc.Callable
    assert value.__args__[0] is argument
    assert value.__args__[1] is result


@pytest.mark.parametrize(("name", "value"), STANDARD_NAMES.items())
def test_standard_names(name, value):
    assert type(getattr(facade, name)) is str
    assert getattr(facade, name) == value


@pytest.mark.parametrize("name", CLASSES)
def test_class_statement(name):
    cls = getattr(facade, name)
    first = facade._ControllerNodeBase if name in ("PolicyNode", "TeleopNode") else facade.Node
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "vesk_sdk.node.facade")
    assert cls.__doc__ == CLASS_DOCS[name]
    assert cls.__bases__ == (first, typing.Generic)
    assert cls.__orig_bases__ == (first[facade.ConfigT], typing.Generic[facade.ConfigT])
    assert [b.__origin__ for b in cls.__orig_bases__] == [first, typing.Generic]
    assert all(b.__args__[0] is facade.ConfigT for b in cls.__orig_bases__)
    assert type(cls) is type(facade.Node)
    assert cls.__parameters__ == (facade.ConfigT,)


@pytest.mark.parametrize("name", CLASSES)
def test_class_body_defines_only_its_methods_in_order(name):
    cls = getattr(facade, name)
    namespace = vars(cls)
    keys = list(namespace)
    assert keys[:2] == ["__module__", "__doc__"]
    own = [k for k in keys if not (k.startswith("__") and k.endswith("__")) or k == "__init__"]
    assert own == list(CLASSES[name])
    assert keys.index("__orig_bases__") > keys.index(CLASSES[name][-1])
    assert "__annotations__" not in namespace
    for method in CLASSES[name]:
        assert namespace[method].__qualname__ == f"{name}.{method}"
        assert namespace[method].__module__ == "vesk_sdk.node.facade"


def test_policy_node_method_resolution_order():
    mro = facade.PolicyNode.__mro__
    assert mro[:4] == (facade.PolicyNode, facade._ControllerNodeBase, facade.Node, typing.Generic)
    assert mro[-1] is object
    assert facade.TeleopNode.__mro__[1:] == mro[1:]


@pytest.mark.parametrize(
    ("cls", "port"),
    [("SensorNode", "sensor_observation"), ("CameraNode", "image"), ("RobotStepNode", "robot_step"),
     ("RobotNode", "robot_observation"), ("PolicyNode", "action"), ("TeleopNode", "robot_command")],
)
def test_ports_are_instance_attributes_only(cls, port):
    cls = getattr(facade, cls)
    assert not hasattr(cls, port)
    assert port in vars(build(cls))


def test_classes_are_generic_and_subclassable():
    alias = facade.SensorNode[pydantic.BaseModel]
    assert alias.__origin__ is facade.SensorNode
    with pytest.raises(TypeError):
        facade.SensorNode[int, int]

    class Custom(facade.PolicyNode[pydantic.BaseModel]):
        pass

    assert Custom.__mro__[1] is facade.PolicyNode
    assert type(Custom) is type(facade.Node)


# A missing runtime name makes the import of the module fail, whatever the name serves.
MISSING_NAME_SCRIPT = textwrap.dedent(
    """
    import sys
    import {source} as source
    saved = getattr(source, {name!r})
    delattr(source, {name!r})
    try:
        import vesk_sdk
    except ImportError as exc:
        print(type(exc).__name__)
        print(exc)
        print(sorted(m for m in sys.modules if m.startswith("vesk_sdk")))
    else:
        print("imported")
    setattr(source, {name!r}, saved)
    import vesk_sdk.node.facade
    print(vesk_sdk.node.facade.{name} is saved)
    """
)


@pytest.mark.parametrize(
    ("source", "name"),
    [("vesk_node", "StreamOutputPort"), ("vesk_node.message", "Value"), ("vesk_node", "ImageValue")],
)
def test_missing_runtime_name_fails_the_import_and_a_retry_succeeds(source, name):
    result = subprocess.run(
        [sys.executable, "-c", MISSING_NAME_SCRIPT.format(source=source, name=name)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    module = sys.modules[source]
    lines = result.stdout.splitlines()
    assert lines == [
        "ImportError",
        f"cannot import name {name!r} from {source!r} ({module.__file__})",
        "[]",
        "True",
    ]
