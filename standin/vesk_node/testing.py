"""In-memory bindings for tests and examples: wire ports together in one process.

Everything is synchronous. ``InMemoryStream`` connects a stream output to an
input: each publish is delivered to the input at once and, for a callback
input, dispatched before ``publish`` returns. ``InMemoryRequest`` answers a
request through a request server's ``handle``.
"""

from __future__ import annotations

from collections.abc import Callable

from vesk_node.contract import PayloadContract
from vesk_node.message import Message, Payload, Value
from vesk_node.port import (
    CallbackInputPort,
    PolledInputPort,
    PortError,
    RequestClientPort,
    RequestServerPort,
    StreamOutputPort,
)
from vesk_node.transport import (
    CallbackStreamInputBinding,
    PolledStreamInputBinding,
    RequestClientBinding,
    RequestServerBinding,
    StreamOutputBinding,
)


class InMemoryStreamOutputBinding(StreamOutputBinding):
    """Hands each sent message to every receiver, in order."""

    def __init__(self, *receivers: Callable[[Message], None]) -> None:
        self.receivers = list(receivers)

    def send(self, message: Message) -> None:
        for receive in self.receivers:
            receive(message)


class InMemoryCallbackInputBinding(CallbackStreamInputBinding):
    """Delivers to a callback input and runs its callbacks at once."""

    def __init__(self, port: CallbackInputPort) -> None:
        self.port = port
        port.bind(self)

    def receive(self, message: Message) -> None:
        self.port.deliver(message)
        self.port.dispatch()


class InMemoryPolledInputBinding(PolledStreamInputBinding):
    """Delivers to a polled input; the reader calls ``port.poll()``."""

    def __init__(self, port: PolledInputPort) -> None:
        self.port = port
        port.bind(self)

    def receive(self, message: Message) -> None:
        self.port.deliver(message)


class InMemoryRequestServerBinding(RequestServerBinding):
    def __init__(self, port: RequestServerPort) -> None:
        self.port = port
        port.bind(self)

    def receive(self, payload: Payload) -> dict[str, Value]:
        return self.port.handle(payload)


class InMemoryRequestClientBinding(RequestClientBinding):
    def __init__(self, server: InMemoryRequestServerBinding) -> None:
        self.server = server

    def request(self, payload: Payload) -> dict[str, Value]:
        return self.server.receive(payload)


def _same_fields(a: PayloadContract, b: PayloadContract, what: str) -> None:
    if set(a.fields) != set(b.fields):
        raise PortError(f"{what}: contracts differ ({list(a.fields)} vs {list(b.fields)})")


class InMemoryStream:
    """Wires ``output_port`` to ``input_port`` (callback or polled)."""

    def __init__(
        self, output_port: StreamOutputPort, input_port: CallbackInputPort | PolledInputPort
    ) -> None:
        _same_fields(
            output_port.payload_contract,
            input_port.payload_contract,
            f"cannot wire {output_port.name!r} to {input_port.name!r}",
        )
        if isinstance(input_port, CallbackInputPort):
            self.input_binding: CallbackStreamInputBinding | PolledStreamInputBinding = (
                InMemoryCallbackInputBinding(input_port)
            )
        elif isinstance(input_port, PolledInputPort):
            self.input_binding = InMemoryPolledInputBinding(input_port)
        else:
            raise PortError(f"{input_port!r} is not a stream input port")
        self.output_binding = InMemoryStreamOutputBinding(self.input_binding.receive)
        output_port.bind(self.output_binding)
        self.output_port = output_port
        self.input_port = input_port


class InMemoryRequest:
    """Sends requests to ``server_port``; with ``client_port``, binds that client to it too."""

    def __init__(
        self, server_port: RequestServerPort, client_port: RequestClientPort | None = None
    ) -> None:
        self.server_port = server_port
        self.server_binding = InMemoryRequestServerBinding(server_port)
        self.client_port = client_port
        if client_port is not None:
            where = f"cannot wire {client_port.name!r} to {server_port.name!r}"
            _same_fields(client_port.request_contract, server_port.request_contract, where)
            _same_fields(client_port.response_contract, server_port.response_contract, where)
            client_port.bind(InMemoryRequestClientBinding(self.server_binding))

    def request(self, payload: Payload) -> dict[str, Value]:
        if self.client_port is not None:
            return self.client_port.request(payload)
        return self.server_binding.receive(payload)
