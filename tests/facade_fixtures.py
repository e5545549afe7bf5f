"""Helpers shared by the facade test modules.

The node classes are observed through seams that any subclass may use:

* ``Recorder`` builds a subclass of a facade whose method resolution order
  puts a recording class between the facade and ``Node``, so that it sees the
  facade's base construction (and, for the controllers, what ``PolicyNode`` /
  ``TeleopNode`` hand to ``_ControllerNodeBase``), and it overrides the three
  declare methods to record each declaration.
* ``FakeOutputPort`` stands in for a stream output, recording ``publish``.
* ``required_kwargs`` gives the minimal keywords each constructor needs.
"""

from __future__ import annotations

import functools
import importlib.util
import itertools
import types
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest
from pydantic import BaseModel

import vesk_node
from vesk_node import FieldContract, Node, PayloadContract, ValueKind

import vesk_sdk.node.facade as facade

LIFECYCLE = ("on_configure", "on_start", "on_stop", "on_reset_fault", "on_shutdown")
NODE_KEYWORDS = ("config_type", *LIFECYCLE)
DECLARE_METHODS = ("declare_stream_output", "declare_callback_input", "declare_request_server")


class Config(BaseModel):
    rate_hz: int = 10


@functools.cache
def source_twin_as_facade() -> types.ModuleType:
    """``source_twin`` (the facade module in Python source) loaded once more, as a module of the
    facade's own name that is registered nowhere: its classes and functions carry the facade's
    module name, which texts of the interpreter (a repeated keyword) and of the tools show."""
    path = Path(__file__).resolve().with_name("source_twin.py")
    spec = importlib.util.spec_from_file_location(facade.__name__, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def contract(*names: str) -> PayloadContract:
    """A payload contract with one scalar field per name."""
    return PayloadContract(fields={n: FieldContract(kind=ValueKind.SCALAR) for n in names})


def noop(*args: Any) -> None:
    return None


def required_kwargs(cls: type) -> dict[str, Any]:
    """Fresh keyword arguments that every constructor of ``cls`` requires."""
    if issubclass(cls, facade.SensorNode):
        return {"config_type": Config, "observation_contract": contract("x")}
    if issubclass(cls, facade.CameraNode):
        return {"config_type": Config}
    if issubclass(cls, facade.RobotStepNode):
        return {"config_type": Config, "observation_contract": contract("x")}
    if issubclass(cls, facade.RobotNode):
        return {
            "config_type": Config,
            "observation_contract": contract("x"),
            "action_contract": contract("a"),
            "action_handler": noop,
            "command_handler": noop,
        }
    if issubclass(cls, (facade.PolicyNode, facade.TeleopNode)):
        return {
            "config_type": Config,
            "observation_contract": contract("x"),
            "action_contract": contract("a"),
            "handler": noop,
            "command_handler": noop,
        }
    if issubclass(cls, facade._ControllerNodeBase):
        step = vesk_node.ObservationStep.payload_contract(contract("x"))
        return {
            "config_type": Config,
            "request_contract": step,
            "action_contract": contract("a"),
            "handler": noop,
            "command_handler": noop,
        }
    raise AssertionError(f"no keywords known for {cls!r}")


def build(cls: type, **overrides: Any) -> Any:
    return cls(**{**required_kwargs(cls), **overrides})


@dataclass
class Call:
    name: str
    args: tuple
    kwargs: dict  # keeps the keyword order of the call
    attrs: dict = field(default_factory=dict)  # instance attributes when the call came
    result: Any = None

    @property
    def keywords(self) -> list[str]:
        return list(self.kwargs)


class FakePort:
    """Result of a recorded declaration when real ports are not wanted."""

    _ids = itertools.count()

    def __init__(self, name: str) -> None:
        self.name = name
        self.serial = next(self._ids)

    def __repr__(self) -> str:
        return f"FakePort({self.name!r}, #{self.serial})"


class FakeOutputPort:
    """A stream output stand-in that records each ``publish`` call."""

    def __init__(self) -> None:
        self.calls: list[Call] = []
        self.result = object()

    def publish(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append(Call("publish", args, kwargs))
        return self.result


class Recorder:
    """A recording subclass of ``facade_cls`` (``self.cls``) and its call log.

    ``calls`` holds, in order, the base construction (``Node.__init__``), for
    the controller nodes the call of ``_ControllerNodeBase.__init__``, and every
    declaration. ``instance`` is the node as soon as base construction began,
    also when its constructor failed later. With ``real_ports`` false the
    declarations return ``FakePort`` objects instead of the runtime's ports;
    ``fail_on`` names a declare method that raises ``error`` instead.
    """

    def __init__(self, facade_cls: type, *, real_ports: bool = True,
                 fail_on: str | None = None, error: BaseException | None = None) -> None:
        self.calls: list[Call] = []
        self.instance: Any = None
        rec = self

        class RecordingNodeBase(Node):
            def __init__(self, *args: Any, **kwargs: Any) -> None:
                rec.instance = self
                rec.calls.append(Call("Node.__init__", args, kwargs))
                super().__init__(*args, **kwargs)

        def declare_spy(method: str):
            def declare(self, *args: Any, **kwargs: Any) -> Any:
                call = Call(method, args, kwargs, attrs=dict(vars(self)))
                rec.calls.append(call)
                if method == fail_on:
                    raise error
                if real_ports:
                    call.result = getattr(Node, method)(self, *args, **kwargs)
                else:
                    call.result = FakePort(args[0] if args else "?")
                return call.result

            declare.__name__ = method
            return declare

        bases: tuple[type, ...] = (facade_cls,)
        if facade_cls in (facade.PolicyNode, facade.TeleopNode):

            class RecordingControllerBase(facade._ControllerNodeBase):
                def __init__(self, *args: Any, **kwargs: Any) -> None:
                    rec.calls.append(Call("_ControllerNodeBase.__init__", args, kwargs))
                    super().__init__(*args, **kwargs)

            bases += (RecordingControllerBase,)
        bases += (RecordingNodeBase,)
        namespace = {m: declare_spy(m) for m in DECLARE_METHODS}
        self.cls = type(facade_cls)(f"Recording{facade_cls.__name__}", bases, namespace)

    def build(self, **overrides: Any) -> Any:
        return build(self.cls, **overrides)

    def named(self, name: str) -> list[Call]:
        return [c for c in self.calls if c.name == name]

    @property
    def names(self) -> list[str]:
        return [c.name for c in self.calls]


def assert_same_objects(actual: dict, expected: dict) -> None:
    """Same keys in the same order, each value the very expected object."""
    assert list(actual) == list(expected)
    for key, value in expected.items():
        assert actual[key] is value, key


class Counter:
    """A callable that records its calls and returns ``result``."""

    def __init__(self, result: Any = None) -> None:
        self.calls: list[tuple] = []
        self.result = result

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        return self.result


@pytest.fixture(autouse=True)
def facade_namespace_kept():
    """Leave the facade module's namespace as the test found it, order included.

    Deleting a module global and putting it back moves it to the end of the
    namespace, and evaluating annotation texts adds ``__builtins__``; other
    tests look at the namespace in binding order.
    """
    namespace = vars(facade)
    before = list(namespace)
    yield
    for key in [k for k in namespace if k not in before]:
        del namespace[key]
    names = list(namespace)
    if names != before:
        start = next(i for i, (a, b) in enumerate(zip(names, before)) if a != b)
        for key in before[start:]:
            if key in namespace:
                namespace[key] = namespace.pop(key)
