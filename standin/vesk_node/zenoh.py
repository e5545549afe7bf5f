"""Zenoh binding placeholders of the in-memory stand-in.

The stand-in has no Zenoh: the errors form the usual hierarchy, and every
binding, publisher, subscriber and query class refuses to be constructed.
Use the in-memory bindings of :mod:`vesk_node.testing` instead.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from vesk_node.lifecycle import NodeRuntimeError
from vesk_node.transport import (
    CallbackStreamInputBinding,
    PolledStreamInputBinding,
    RequestClientBinding,
    RequestServerBinding,
    StreamOutputBinding,
)

WireMessageReceiver = Callable[[bytes], None]
WireRequestReceiver = Callable[[bytes], bytes]


class ZenohBindingError(NodeRuntimeError):
    """Base of the Zenoh bindings' errors."""


class ZenohQueryError(ZenohBindingError):
    pass


class ZenohRemoteQueryError(ZenohQueryError):
    pass


class ZenohRequestError(ZenohBindingError):
    pass


class ZenohRemoteRequestError(ZenohRequestError):
    pass


class ZenohShmError(ZenohBindingError):
    pass


class ZenohShmAllocationError(ZenohShmError):
    pass


class ZenohShmProtocolError(ZenohShmError):
    pass


class ZenohShmProviderError(ZenohShmError):
    pass


@dataclass(frozen=True)
class WireReplyCompleted:
    """Marks the end of the replies to one query."""

    query_id: int = 0


@dataclass(frozen=True)
class ZenohShmStreamProfile:
    """Sizing of a shared-memory stream."""

    segment_size: int = 1 << 20
    segment_count: int = 4


class _NeedsZenoh:
    """Mixin: construction fails, since the stand-in has no Zenoh session."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise NotImplementedError(
            f"{type(self).__name__} needs Zenoh, which the in-memory stand-in lacks"
        )


class ZenohStreamPublisher(_NeedsZenoh):
    pass


class ZenohShmStreamPublisher(_NeedsZenoh):
    pass


class ZenohCallbackSubscriber(_NeedsZenoh):
    pass


class ZenohPolledSubscriber(_NeedsZenoh):
    pass


class ZenohShmCallbackSubscriber(_NeedsZenoh):
    pass


class ZenohShmPolledSubscriber(_NeedsZenoh):
    pass


class ZenohQueryClient(_NeedsZenoh):
    pass


class ZenohQueryableDispatcher(_NeedsZenoh):
    pass


class ZenohRequestServerDispatcher(_NeedsZenoh):
    pass


class ZenohStreamOutputBinding(_NeedsZenoh, StreamOutputBinding):
    pass


class ZenohShmStreamOutputBinding(_NeedsZenoh, StreamOutputBinding):
    pass


class ZenohCallbackInputBinding(_NeedsZenoh, CallbackStreamInputBinding):
    pass


class ZenohShmCallbackInputBinding(_NeedsZenoh, CallbackStreamInputBinding):
    pass


class ZenohPolledInputBinding(_NeedsZenoh, PolledStreamInputBinding):
    pass


class ZenohShmPolledInputBinding(_NeedsZenoh, PolledStreamInputBinding):
    pass


class ZenohRequestClientBinding(_NeedsZenoh, RequestClientBinding):
    pass


class ZenohRequestServerBinding(_NeedsZenoh, RequestServerBinding):
    pass


class ZenohQueryableBinding(_NeedsZenoh, RequestServerBinding):
    pass
