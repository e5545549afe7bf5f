"""Control-plane response messages, as plain classes, for the in-memory stand-in.

The stand-in does not use protobuf: each message is a plain class whose
keyword arguments become attributes.
"""

from __future__ import annotations

from typing import Any


class _Message:
    def __init__(self, **fields: Any) -> None:
        self.__dict__.update(fields)

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and vars(other) == vars(self)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        inner = ", ".join(f"{k}={v!r}" for k, v in vars(self).items())
        return f"{type(self).__name__}({inner})"


class RegisterNodeResponse(_Message):
    pass


class ConfigureResponse(_Message):
    pass


class StartResponse(_Message):
    pass


class StopResponse(_Message):
    pass


class ReportFaultResponse(_Message):
    pass


class ResetFaultResponse(_Message):
    pass


class ShutdownResponse(_Message):
    pass
