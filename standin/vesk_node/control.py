"""Control-plane names of the in-memory stand-in.

The stand-in has no control plane: endpoints and protocol version are plain
constants, the records are small dataclasses, and every encode/decode
function raises NotImplementedError.
"""

from __future__ import annotations

import enum
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, TypeVar

from vesk_node.lifecycle import NodeRuntimeError, NodeStatus
from vesk_node.node import NodeDescription

CONTROL_PROTOCOL_VERSION = 1

REGISTER_ENDPOINT = "register"
DESCRIBE_ENDPOINT = "describe"
CONFIGURE_ENDPOINT = "configure"
START_ENDPOINT = "start"
STOP_ENDPOINT = "stop"
RESET_FAULT_ENDPOINT = "reset_fault"
SHUTDOWN_ENDPOINT = "shutdown"

MessageT = TypeVar("MessageT")


class ControlClientError(NodeRuntimeError):
    """Base of the control client's errors."""


class ControlTransportError(ControlClientError):
    """The control request could not be delivered."""


class ControlPlaneProtocolError(ControlClientError):
    """A control message did not follow the protocol."""


class RemoteControlOperationError(ControlClientError):
    """The node refused or failed the requested operation."""


class SharedMemoryAvailability(enum.Enum):
    UNAVAILABLE = "unavailable"
    AVAILABLE = "available"


@dataclass(frozen=True)
class PortBindingSpec:
    """Where one port of a node is bound."""

    port: str
    key: str
    shared_memory: SharedMemoryAvailability = SharedMemoryAvailability.UNAVAILABLE


@dataclass(frozen=True)
class NodeRegistration:
    node_id: str
    description: NodeDescription
    protocol_version: int = CONTROL_PROTOCOL_VERSION


@dataclass(frozen=True)
class RegistrationRejection:
    node_id: str
    reason: str


@dataclass(frozen=True)
class StatusChanged:
    node_id: str
    status: NodeStatus


@dataclass
class NodeControlHandler:
    """The operations a control server would forward to a node."""

    configure: Callable[[Any], None] | None = None
    start: Callable[[], None] | None = None
    stop: Callable[[], None] | None = None
    reset_fault: Callable[[], None] | None = None
    shutdown: Callable[[], None] | None = None


@dataclass
class PortBindingFactory:
    """Makes the bindings for a node's ports, one binding description per port name."""

    by_port: dict[str, PortBindingSpec] = field(default_factory=dict)


def _no_wire_format(name: str) -> Callable[..., Any]:
    def unavailable(*args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError(
            f"{name}: the in-memory stand-in has no control-plane wire format"
        )

    unavailable.__name__ = unavailable.__qualname__ = name
    return unavailable


decode_configure_response = _no_wire_format("decode_configure_response")
decode_describe_response = _no_wire_format("decode_describe_response")
decode_operation_response = _no_wire_format("decode_operation_response")
decode_register_request = _no_wire_format("decode_register_request")
decode_register_response = _no_wire_format("decode_register_response")
decode_status = _no_wire_format("decode_status")
encode_configure_request = _no_wire_format("encode_configure_request")
encode_describe_request = _no_wire_format("encode_describe_request")
encode_empty_request = _no_wire_format("encode_empty_request")
encode_register_request = _no_wire_format("encode_register_request")
encode_register_response = _no_wire_format("encode_register_response")
encode_start_request = _no_wire_format("encode_start_request")
encode_status = _no_wire_format("encode_status")
