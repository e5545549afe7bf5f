"""Payload and port contracts of the in-memory stand-in.

A payload contract names the fields a payload must carry. The stand-in checks
field names only; field kinds are recorded but values are not type-checked.
"""

from __future__ import annotations

import enum
from collections.abc import Mapping
from dataclasses import dataclass


class ValueKind(enum.Enum):
    IMAGE = "image"
    TENSOR = "tensor"
    AUDIO = "audio"
    MEDIA = "media"
    SCALAR = "scalar"
    TEXT = "text"
    BYTES = "bytes"
    MAPPING = "mapping"


class PortDirection(enum.Enum):
    INPUT = "input"
    OUTPUT = "output"


class CommunicationPattern(enum.Enum):
    STREAM = "stream"
    REQUEST = "request"


class TransportMode(enum.Enum):
    IN_MEMORY = "in_memory"
    NETWORK = "network"
    SHARED_MEMORY = "shared_memory"


@dataclass(frozen=True, kw_only=True)
class FieldContract:
    """One payload field: its kind and whether every payload must carry it."""

    kind: ValueKind
    required: bool = True

    def __post_init__(self) -> None:
        if not isinstance(self.kind, ValueKind):
            raise TypeError(f"FieldContract kind must be a ValueKind, got {self.kind!r}")


class PayloadContract:
    """The fields of a payload, by name, in declaration order."""

    __slots__ = ("fields",)

    def __init__(self, *, fields: Mapping[str, FieldContract]) -> None:
        for name, field in fields.items():
            if not isinstance(name, str) or not name:
                raise TypeError(f"payload field names must be non-empty strings, got {name!r}")
            if not isinstance(field, FieldContract):
                raise TypeError(f"field {name!r} must be a FieldContract, got {field!r}")
        self.fields: dict[str, FieldContract] = dict(fields)

    @property
    def field_names(self) -> tuple[str, ...]:
        return tuple(self.fields)

    @property
    def required_names(self) -> frozenset[str]:
        return frozenset(name for name, field in self.fields.items() if field.required)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PayloadContract):
            return NotImplemented
        return self.fields == other.fields

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"PayloadContract(fields={self.fields!r})"


@dataclass(frozen=True, kw_only=True)
class PortContract:
    """What a port offers: name, direction, pattern and its payload contracts."""

    name: str
    direction: PortDirection
    pattern: CommunicationPattern
    payload: PayloadContract | None = None
    request: PayloadContract | None = None
    response: PayloadContract | None = None
    transport: TransportMode = TransportMode.IN_MEMORY


def stream_contract(name: str, direction: PortDirection, payload: PayloadContract) -> PortContract:
    return PortContract(
        name=name, direction=direction, pattern=CommunicationPattern.STREAM, payload=payload
    )


def request_contract(
    name: str, direction: PortDirection, request: PayloadContract, response: PayloadContract
) -> PortContract:
    return PortContract(
        name=name,
        direction=direction,
        pattern=CommunicationPattern.REQUEST,
        request=request,
        response=response,
    )
