"""Lifecycle states, status and the error family of the in-memory stand-in.

``NodeRuntimeError`` is the base of every error the stand-in raises on its own.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass


class NodeRuntimeError(Exception):
    """Base class of the stand-in runtime's errors."""


class InvalidLifecycleTransitionError(NodeRuntimeError):
    """A lifecycle operation was asked for in a state that does not allow it."""


class NodeConfigurationError(NodeRuntimeError):
    """The configuration given to a node does not fit its configuration type."""


class NodeOperationError(NodeRuntimeError):
    """A node's lifecycle callback failed."""


class LifecycleState(enum.Enum):
    UNCONFIGURED = "unconfigured"
    CONFIGURED = "configured"
    RUNNING = "running"
    FAULTED = "faulted"
    SHUTDOWN = "shutdown"


@dataclass(frozen=True)
class Fault:
    """Why a node went to the FAULTED state."""

    code: str
    message: str = ""


@dataclass(frozen=True)
class NodeStatus:
    state: LifecycleState = LifecycleState.UNCONFIGURED
    fault: Fault | None = None
