"""Binding interfaces between ports and a transport.

A port forwards to, or is fed by, the bindings bound to it. The stand-in's
only concrete bindings are the in-memory ones in :mod:`vesk_node.testing`.
"""

from __future__ import annotations

import enum
from collections.abc import Callable, Mapping
from dataclasses import dataclass

from vesk_node.message import Message, Payload, Value


class OverflowPolicy(enum.Enum):
    """What a full input buffer does with one more message."""

    DROP_OLDEST = "drop_oldest"
    DROP_NEWEST = "drop_newest"


@dataclass(frozen=True)
class ReceiveBufferPolicy:
    capacity: int = 1
    overflow: OverflowPolicy = OverflowPolicy.DROP_OLDEST


MessageReceiver = Callable[[Message], None]
RequestReceiver = Callable[[Payload], Mapping[str, Value]]


class PortBinding:
    """Base of every binding."""

    def close(self) -> None:
        """Release the binding; the in-memory bindings hold nothing to release."""


class StreamOutputBinding(PortBinding):
    def send(self, message: Message) -> None:
        raise NotImplementedError


class CallbackStreamInputBinding(PortBinding):
    def receive(self, message: Message) -> None:
        raise NotImplementedError


class PolledStreamInputBinding(PortBinding):
    def receive(self, message: Message) -> None:
        raise NotImplementedError


class RequestClientBinding(PortBinding):
    def request(self, payload: Payload) -> Mapping[str, Value]:
        raise NotImplementedError


class RequestServerBinding(PortBinding):
    def receive(self, payload: Payload) -> Mapping[str, Value]:
        raise NotImplementedError
