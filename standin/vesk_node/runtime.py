"""Node runtime placeholder of the in-memory stand-in.

Running a node on a network needs the real runtime; the stand-in only keeps
the connection settings. Wire ports in memory with :mod:`vesk_node.testing`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from vesk_node.routing import validate_node_id


@dataclass(frozen=True)
class NodeConnectionConfig:
    """How a node would reach its router: its id and the endpoints to connect to."""

    node_id: str
    endpoints: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        validate_node_id(self.node_id)


class NodeRuntime:
    def __init__(self, node: Any, connection: NodeConnectionConfig) -> None:
        self.node = node
        self.connection = connection

    def run(self) -> None:
        raise NotImplementedError("the in-memory stand-in cannot run a node on a network")

    def close(self) -> None:
        """Nothing was opened, so there is nothing to close."""
