"""Zenoh control-plane placeholders of the in-memory stand-in.

Every class here would need a Zenoh session and refuses to be constructed.
"""

from __future__ import annotations

from collections.abc import Callable

from vesk_node.control import NodeRegistration, StatusChanged
from vesk_node.zenoh import _NeedsZenoh

RegistrationReceiver = Callable[[NodeRegistration], None]
StatusReceiver = Callable[[StatusChanged], None]


class ZenohDataPlaneBindingFactory(_NeedsZenoh):
    pass


class ZenohNodeControlClient(_NeedsZenoh):
    pass


class ZenohNodeControlServer(_NeedsZenoh):
    pass


class ZenohNodeRegistrationClient(_NeedsZenoh):
    pass


class ZenohNodeRegistrationServer(_NeedsZenoh):
    pass


class ZenohNodeStatusPublisher(_NeedsZenoh):
    pass


class ZenohNodeStatusSubscriber(_NeedsZenoh):
    pass
