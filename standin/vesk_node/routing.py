"""Key expressions of the stand-in: where a node's registration and data live."""

from __future__ import annotations

import re

REGISTRATION_KEY_PREFIX = "vesk/registration"

_NODE_KEY_PREFIX = "vesk/nodes"
_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*")


def validate_node_id(node_id: str) -> str:
    """Return ``node_id`` if it can be one segment of a key, else raise ValueError.

    A segment starts with a letter or digit and holds only letters, digits,
    ``_``, ``.`` and ``-`` (no ``/`` and no wildcard characters).
    """
    if not isinstance(node_id, str) or not _NAME.fullmatch(node_id):
        raise ValueError(f"invalid node id {node_id!r}: use letters, digits, '_', '.' or '-'")
    return node_id


def node_key_prefix(node_id: str) -> str:
    """Prefix under which every key of one node lives."""
    return f"{_NODE_KEY_PREFIX}/{validate_node_id(node_id)}"


def data_key(node_id: str, port: str) -> str:
    """Key on which the data of one port of one node travels."""
    if not isinstance(port, str) or not _NAME.fullmatch(port):
        raise ValueError(f"invalid port name {port!r}: use letters, digits, '_', '.' or '-'")
    return f"{node_key_prefix(node_id)}/data/{port}"
