"""Message codec of the in-memory stand-in.

The stand-in's wire format is plain JSON and carries only scalars and text
(None, bool, int, float, str); other values raise UnsupportedWireValueError.
Shared-memory framing needs the real runtime and is not available.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any

from vesk_node.lifecycle import NodeRuntimeError
from vesk_node.message import Message, Payload, Value


class MessageCodecError(NodeRuntimeError):
    """Bytes that do not decode to a message or payload."""


class UnsupportedWireValueError(MessageCodecError):
    """A value the stand-in's wire format cannot carry."""


@dataclass(frozen=True)
class EncodedSharedMemoryEnvelope:
    """Header bytes plus the shared-memory segments a message would refer to."""

    header: bytes
    segments: tuple[bytes, ...] = ()


_WIRE_TYPES = (type(None), bool, int, float, str)


def _wire_payload(payload: Payload) -> dict[str, Value]:
    for name, value in payload.items():
        if not isinstance(value, _WIRE_TYPES):
            raise UnsupportedWireValueError(
                f"field {name!r}: {type(value).__name__} values cannot be encoded by the stand-in"
            )
    return dict(payload)


def encode_payload(payload: Payload) -> bytes:
    return json.dumps(_wire_payload(payload)).encode()


def _loads(data: bytes) -> Any:
    try:
        return json.loads(data)
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise MessageCodecError(f"not a stand-in wire message: {exc}") from exc


def decode_payload(data: bytes) -> dict[str, Value]:
    payload = _loads(data)
    if not isinstance(payload, dict):
        raise MessageCodecError("a payload must decode to an object")
    return payload


def encode_message(message: Message) -> bytes:
    wire = {
        "port": message.port,
        "timestamp_ns": message.timestamp_ns,
        "payload": _wire_payload(message.payload),
    }
    return json.dumps(wire).encode()


def decode_message(data: bytes) -> Message:
    fields = _loads(data)
    try:
        return Message(
            port=fields["port"], timestamp_ns=fields["timestamp_ns"], payload=fields["payload"]
        )
    except (KeyError, TypeError) as exc:
        raise MessageCodecError(f"not a stand-in wire message: missing {exc}") from exc


def encode_shared_memory_message(message: Message) -> EncodedSharedMemoryEnvelope:
    raise NotImplementedError("the in-memory stand-in has no shared-memory transport")


def decode_shared_memory_message(envelope: EncodedSharedMemoryEnvelope) -> Message:
    raise NotImplementedError("the in-memory stand-in has no shared-memory transport")
