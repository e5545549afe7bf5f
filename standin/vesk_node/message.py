"""Values and messages carried by the in-memory stand-in."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import TypeAlias


@dataclass(frozen=True)
class ImageValue:
    """An encoded image (the bytes are not decoded or checked)."""

    data: bytes
    encoding: str = "jpeg"
    width: int = 0
    height: int = 0


@dataclass(frozen=True)
class TensorValue:
    """A dense tensor as raw bytes plus element type and shape."""

    data: bytes
    dtype: str = "float32"
    shape: tuple[int, ...] = ()


@dataclass(frozen=True)
class AudioValue:
    """A chunk of audio samples."""

    data: bytes
    encoding: str = "pcm_s16le"
    sample_rate: int = 16000
    channels: int = 1


@dataclass(frozen=True)
class MediaBuffer:
    """Opaque media bytes with a media type."""

    data: bytes
    media_type: str = "application/octet-stream"


Value: TypeAlias = (
    ImageValue | TensorValue | AudioValue | MediaBuffer | bool | int | float | str | bytes | None
)
Payload: TypeAlias = Mapping[str, Value]


@dataclass(frozen=True)
class Message:
    """One published sample: the output port's name, its capture time and payload."""

    port: str
    timestamp_ns: int
    payload: Payload


@dataclass(frozen=True)
class ReceivedMessage:
    """A message as an input port hands it to its reader."""

    message: Message
    port: str

    @property
    def payload(self) -> Payload:
        return self.message.payload

    @property
    def timestamp_ns(self) -> int:
        return self.message.timestamp_ns
