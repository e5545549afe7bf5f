"""Ports of the in-memory stand-in.

Everything runs synchronously on the caller's thread: a stream output hands
each message to its bindings at once, a callback input queues what it is
given until ``dispatch()`` runs the callback, a request server answers inside
``handle()``.
"""

from __future__ import annotations

from collections import deque
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any

from vesk_node.contract import (
    CommunicationPattern,
    PayloadContract,
    PortContract,
    PortDirection,
    request_contract,
    stream_contract,
)
from vesk_node.lifecycle import NodeRuntimeError
from vesk_node.message import Message, Payload, ReceivedMessage, Value
from vesk_node.transport import OverflowPolicy, PortBinding

if TYPE_CHECKING:
    from vesk_node.node import Node


class PortError(NodeRuntimeError):
    """A port was declared or used wrongly."""


class PortNotBoundError(PortError):
    """A port that needs a binding was used before one was bound."""


class PayloadValidationError(PortError, ValueError):
    """A payload does not match the contract of the port carrying it."""


InputCallback = Callable[[ReceivedMessage], None]
RequestHandler = Callable[[Payload], Mapping[str, Value]]


def validate_payload(contract: PayloadContract, payload: object, *, what: str) -> None:
    """Raise PayloadValidationError unless ``payload`` fits ``contract``.

    A payload fits when it is a mapping that holds every required field and
    no field the contract does not name. Values are not type-checked.
    """
    if not isinstance(payload, Mapping):
        raise PayloadValidationError(f"{what} must be a mapping, got {type(payload).__name__}")
    keys = set(payload)
    missing = sorted(contract.required_names - keys)
    unknown = sorted(keys - set(contract.fields), key=repr)
    if missing or unknown:
        problems = []
        if missing:
            problems.append(f"missing fields {missing}")
        if unknown:
            problems.append(f"unexpected fields {unknown}")
        raise PayloadValidationError(
            f"{what} does not match its contract: {'; '.join(problems)} "
            f"(expected {list(contract.field_names)})"
        )


def _check_contract(value: object, label: str) -> PayloadContract:
    if not isinstance(value, PayloadContract):
        raise PortError(f"{label} must be a PayloadContract, got {value!r}")
    return value


def _check_callable(value: object, label: str) -> Callable[..., Any]:
    if not callable(value):
        raise PortError(f"{label} must be callable, got {value!r}")
    return value


class Port:
    """What every port has: a name, its node and the bindings bound to it."""

    direction: PortDirection
    pattern: CommunicationPattern

    def __init__(self, name: str, node: Node | None = None) -> None:
        if not isinstance(name, str) or not name:
            raise PortError(f"port name must be a non-empty string, got {name!r}")
        self.name = name
        self.node = node
        self.bindings: list[PortBinding] = []

    def bind(self, binding: PortBinding) -> PortBinding:
        self.bindings.append(binding)
        return binding

    @property
    def contract(self) -> PortContract:
        raise NotImplementedError

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.name!r})"


class StreamOutputPort(Port):
    direction = PortDirection.OUTPUT
    pattern = CommunicationPattern.STREAM

    def __init__(
        self, name: str, node: Node | None = None, *, payload_contract: PayloadContract
    ) -> None:
        super().__init__(name, node)
        self.payload_contract = _check_contract(payload_contract, "payload_contract")
        self.published: list[Message] = []

    @property
    def contract(self) -> PortContract:
        return stream_contract(self.name, self.direction, self.payload_contract)

    def publish(self, *, timestamp_ns: int, payload: Payload) -> Message:
        """Check ``payload``, record the message and hand it to every binding."""
        validate_payload(
            self.payload_contract, payload, what=f"payload for output port {self.name!r}"
        )
        message = Message(port=self.name, timestamp_ns=timestamp_ns, payload=payload)
        self.published.append(message)
        for binding in self.bindings:
            binding.send(message)  # type: ignore[attr-defined]
        return message


class _BufferedInputPort(Port):
    """A stream input with a bounded queue and an overflow policy."""

    direction = PortDirection.INPUT
    pattern = CommunicationPattern.STREAM

    def __init__(
        self,
        name: str,
        node: Node | None = None,
        *,
        payload_contract: PayloadContract,
        capacity: int,
        overflow: OverflowPolicy,
    ) -> None:
        super().__init__(name, node)
        if isinstance(capacity, bool) or not isinstance(capacity, int) or capacity < 1:
            raise PortError(
                f"capacity of input port {name!r} must be a positive int, got {capacity!r}"
            )
        if not isinstance(overflow, OverflowPolicy):
            raise PortError(
                f"overflow of input port {name!r} must be an OverflowPolicy, got {overflow!r}"
            )
        self.payload_contract = _check_contract(payload_contract, "payload_contract")
        self.capacity = capacity
        self.overflow = overflow
        self.dropped = 0
        self._queue: deque[ReceivedMessage] = deque()

    @property
    def contract(self) -> PortContract:
        return stream_contract(self.name, self.direction, self.payload_contract)

    @property
    def pending(self) -> int:
        return len(self._queue)

    def deliver(self, message: Message) -> bool:
        """Queue ``message``; return False when the overflow policy dropped it."""
        validate_payload(
            self.payload_contract, message.payload, what=f"payload for input port {self.name!r}"
        )
        received = ReceivedMessage(message=message, port=self.name)
        if len(self._queue) >= self.capacity:
            self.dropped += 1
            if self.overflow is OverflowPolicy.DROP_NEWEST:
                return False
            self._queue.popleft()
        self._queue.append(received)
        return True


class CallbackInputPort(_BufferedInputPort):
    def __init__(
        self,
        name: str,
        node: Node | None = None,
        *,
        payload_contract: PayloadContract,
        capacity: int,
        overflow: OverflowPolicy,
        callback: InputCallback,
    ) -> None:
        super().__init__(
            name, node, payload_contract=payload_contract, capacity=capacity, overflow=overflow
        )
        self.callback = _check_callable(callback, f"callback of input port {name!r}")

    def dispatch(self) -> int:
        """Run the callback for each queued message, oldest first; return how many ran.

        An error from the callback passes through; that message is consumed and
        the ones behind it stay queued.
        """
        ran = 0
        while self._queue:
            self.callback(self._queue.popleft())
            ran += 1
        return ran


class PolledInputPort(_BufferedInputPort):
    def poll(self) -> ReceivedMessage | None:
        """Take the oldest queued message, or None when nothing is queued."""
        return self._queue.popleft() if self._queue else None


class RequestServerPort(Port):
    direction = PortDirection.INPUT
    pattern = CommunicationPattern.REQUEST

    def __init__(
        self,
        name: str,
        node: Node | None = None,
        *,
        request: PayloadContract,
        response: PayloadContract,
        handler: RequestHandler,
    ) -> None:
        super().__init__(name, node)
        self.request_contract = _check_contract(request, "request")
        self.response_contract = _check_contract(response, "response")
        self.handler = _check_callable(handler, f"handler of request server {name!r}")

    @property
    def contract(self) -> PortContract:
        return request_contract(
            self.name, self.direction, self.request_contract, self.response_contract
        )

    def handle(self, payload: Payload) -> dict[str, Value]:
        """Answer one request: check it, run the handler, check and return the reply."""
        validate_payload(self.request_contract, payload, what=f"request for server {self.name!r}")
        reply = self.handler(payload)
        validate_payload(self.response_contract, reply, what=f"reply of server {self.name!r}")
        return dict(reply)


class RequestClientPort(Port):
    direction = PortDirection.OUTPUT
    pattern = CommunicationPattern.REQUEST

    def __init__(
        self,
        name: str,
        node: Node | None = None,
        *,
        request: PayloadContract,
        response: PayloadContract,
    ) -> None:
        super().__init__(name, node)
        self.request_contract = _check_contract(request, "request")
        self.response_contract = _check_contract(response, "response")

    @property
    def contract(self) -> PortContract:
        return request_contract(
            self.name, self.direction, self.request_contract, self.response_contract
        )

    def request(self, payload: Payload) -> dict[str, Value]:
        """Send one request through the first binding and return the checked reply."""
        if not self.bindings:
            raise PortNotBoundError(f"request client {self.name!r} is not bound to a server")
        validate_payload(self.request_contract, payload, what=f"request from client {self.name!r}")
        reply = self.bindings[0].request(payload)  # type: ignore[attr-defined]
        validate_payload(self.response_contract, reply, what=f"reply to client {self.name!r}")
        return dict(reply)


class CallbackDispatcher:
    """Drains several callback inputs on the caller's thread (there are no worker threads)."""

    def __init__(self, ports: Iterable[CallbackInputPort]) -> None:
        self.ports = tuple(ports)

    def dispatch(self) -> int:
        return sum(port.dispatch() for port in self.ports)


class RequestDispatcher:
    """Routes a request to one of several request servers by port name."""

    def __init__(self, ports: Iterable[RequestServerPort]) -> None:
        self.ports = {port.name: port for port in ports}

    def handle(self, port_name: str, payload: Payload) -> dict[str, Value]:
        try:
            port = self.ports[port_name]
        except KeyError:
            raise PortError(f"no request server named {port_name!r}") from None
        return port.handle(payload)
