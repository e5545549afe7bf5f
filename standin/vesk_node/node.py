"""``Node`` of the in-memory stand-in: port declarations and a small lifecycle.

A node is generic over its configuration model (a pydantic model). Ports are
declared in the constructor of a subclass and kept in ``node.ports`` in
declaration order. Lifecycle calls run the node's callbacks synchronously.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, Generic, TypeVar

from pydantic import BaseModel, ConfigDict, ValidationError

from vesk_node.contract import PayloadContract, PortContract
from vesk_node.execution import FaultReporter  # noqa: F401  (offered here too)
from vesk_node.lifecycle import (
    Fault,
    InvalidLifecycleTransitionError,
    LifecycleState,
    NodeConfigurationError,
    NodeOperationError,
    NodeStatus,
)
from vesk_node.port import (
    CallbackInputPort,
    InputCallback,
    PolledInputPort,
    Port,
    PortError,
    RequestClientPort,
    RequestHandler,
    RequestServerPort,
    StreamOutputPort,
)
from vesk_node.transport import OverflowPolicy

ConfigT = TypeVar("ConfigT", bound=BaseModel)


class EmptyConfig(BaseModel):
    """Configuration of a node that takes none."""

    model_config = ConfigDict(extra="forbid")


@dataclass(frozen=True)
class NodeDescription:
    """What a node offers: its ports' contracts, in declaration order."""

    node_type: str
    ports: tuple[PortContract, ...]


class NodeMeta(type):
    """Metaclass of every node class (the stand-in adds nothing to ``type``)."""


_S = LifecycleState
# operation -> (states it may start from, state it leads to)
_TRANSITIONS: dict[str, tuple[frozenset[LifecycleState], LifecycleState]] = {
    "configure": (frozenset({_S.UNCONFIGURED, _S.CONFIGURED}), _S.CONFIGURED),
    "start": (frozenset({_S.CONFIGURED}), _S.RUNNING),
    "stop": (frozenset({_S.RUNNING}), _S.CONFIGURED),
    "reset_fault": (frozenset({_S.FAULTED}), _S.UNCONFIGURED),
    "shutdown": (frozenset(set(_S) - {_S.SHUTDOWN}), _S.SHUTDOWN),
}


class Node(Generic[ConfigT], metaclass=NodeMeta):
    def __init__(
        self,
        *,
        config_type: type[ConfigT],
        on_configure: Callable[[ConfigT], None] | None = None,
        on_start: Callable[[], None] | None = None,
        on_stop: Callable[[], None] | None = None,
        on_reset_fault: Callable[[], None] | None = None,
        on_shutdown: Callable[[], None] | None = None,
    ) -> None:
        self.config_type = config_type
        self.on_configure = on_configure
        self.on_start = on_start
        self.on_stop = on_stop
        self.on_reset_fault = on_reset_fault
        self.on_shutdown = on_shutdown
        self.ports: dict[str, Port] = {}
        self.config: ConfigT | None = None
        self.status = NodeStatus()

    # -- ports ---------------------------------------------------------------

    def _add_port(self, port: Port) -> Any:
        if port.name in self.ports:
            raise PortError(f"port {port.name!r} is already declared on this node")
        self.ports[port.name] = port
        return port

    def declare_stream_output(
        self, name: str, *, payload_contract: PayloadContract
    ) -> StreamOutputPort:
        return self._add_port(StreamOutputPort(name, self, payload_contract=payload_contract))

    def declare_callback_input(
        self,
        name: str,
        *,
        payload_contract: PayloadContract,
        capacity: int,
        overflow: OverflowPolicy,
        callback: InputCallback,
    ) -> CallbackInputPort:
        return self._add_port(
            CallbackInputPort(
                name,
                self,
                payload_contract=payload_contract,
                capacity=capacity,
                overflow=overflow,
                callback=callback,
            )
        )

    def declare_polled_input(
        self,
        name: str,
        *,
        payload_contract: PayloadContract,
        capacity: int = 1,
        overflow: OverflowPolicy = OverflowPolicy.DROP_OLDEST,
    ) -> PolledInputPort:
        return self._add_port(
            PolledInputPort(
                name, self, payload_contract=payload_contract, capacity=capacity, overflow=overflow
            )
        )

    def declare_request_server(
        self,
        name: str,
        *,
        request: PayloadContract,
        response: PayloadContract,
        handler: RequestHandler,
    ) -> RequestServerPort:
        return self._add_port(
            RequestServerPort(name, self, request=request, response=response, handler=handler)
        )

    def declare_request_client(
        self, name: str, *, request: PayloadContract, response: PayloadContract
    ) -> RequestClientPort:
        return self._add_port(RequestClientPort(name, self, request=request, response=response))

    def describe(self) -> NodeDescription:
        return NodeDescription(
            node_type=type(self).__qualname__,
            ports=tuple(port.contract for port in self.ports.values()),
        )

    # -- lifecycle -----------------------------------------------------------

    @property
    def state(self) -> LifecycleState:
        return self.status.state

    def _require(self, operation: str) -> None:
        if self.state not in _TRANSITIONS[operation][0]:
            raise InvalidLifecycleTransitionError(
                f"cannot {operation} a node that is {self.state.value}"
            )

    def _transition(self, operation: str, callback: Callable[..., None] | None, *args: Any) -> None:
        self._require(operation)
        if callback is not None:
            try:
                callback(*args)
            except Exception as exc:
                self.report_fault(Fault(f"{operation}_failed", str(exc)))
                raise NodeOperationError(f"{operation} callback failed: {exc}") from exc
        self.status = NodeStatus(_TRANSITIONS[operation][1])

    def configure(self, config: ConfigT | Mapping[str, Any] | None = None) -> ConfigT:
        """Validate ``config`` against ``config_type``, run ``on_configure`` and keep it."""
        self._require("configure")
        if not isinstance(config, self.config_type):
            try:
                config = self.config_type.model_validate({} if config is None else config)
            except ValidationError as exc:
                raise NodeConfigurationError(f"invalid configuration: {exc}") from exc
        self._transition("configure", self.on_configure, config)
        self.config = config
        return config

    def start(self) -> None:
        self._transition("start", self.on_start)

    def stop(self) -> None:
        self._transition("stop", self.on_stop)

    def reset_fault(self) -> None:
        self._transition("reset_fault", self.on_reset_fault)

    def shutdown(self) -> None:
        self._transition("shutdown", self.on_shutdown)

    def report_fault(self, fault: Fault) -> None:
        """Move the node to FAULTED (a node can serve as a ``FaultReporter``)."""
        if self.state is LifecycleState.SHUTDOWN:
            raise InvalidLifecycleTransitionError("cannot fault a node that is shutdown")
        self.status = NodeStatus(LifecycleState.FAULTED, fault)
