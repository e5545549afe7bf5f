"""Threads: concurrent first imports of the compatibility modules, and one node shared by
eight threads that call its publish methods and request handlers over and over.

The interpreter is told to switch threads very often while these run, so that the threads
interleave inside the kit's calls as much as they can.
"""

from __future__ import annotations

import sys
import threading
from contextlib import contextmanager

import pytest

from vesk_node import ActionResponse, ObservationStep

import vesk_sdk.node.facade as facade
from facade_fixtures import build, contract
from support import COMPAT_MODULES, run_python

THREADS = 8
CALLS = 10_000
STEP = ObservationStep.STEP_ID_FIELD

# What each module body of the kit imports, by source, when it runs once.
BODY_IMPORTS = {
    "vesk_sdk": ["vesk_sdk.node"],
    "vesk_sdk.node": ["vesk_node", "vesk_sdk.node.facade"],
    "vesk_sdk.node.facade": ["__future__", "collections.abc", "typing", "vesk_node",
                             "vesk_node.message", "pydantic"],
    **{name: ["vesk_node." + name.rpartition(".")[2]] for name in COMPAT_MODULES},
    "vesk_sdk.node.control": ["vesk_node.control", "vesk_node.gen.v1"],
}


# --------------------------------------------------------------------------
# Concurrent first imports
# --------------------------------------------------------------------------

FIRST_EIGHT, LAST_EIGHT = list(COMPAT_MODULES[:THREADS]), list(COMPAT_MODULES[-THREADS:])


@pytest.mark.parametrize("modules", [FIRST_EIGHT, LAST_EIGHT], ids=["first eight", "last eight"])
@pytest.mark.parametrize("kit_imported", [True, False], ids=["kit imported", "nothing imported"])
def test_first_imports_of_compatibility_modules_at_once(modules, kit_imported):
    result = run_python(f"""
        import importlib, sys, threading
        names = {modules!r}
        calls = spy_imports()
        # The runtime and pydantic are loaded first either way: concurrent first imports of
        # their own pure-Python packages race inside the interpreter's import system, which is
        # not what this test is about.
        import pydantic, vesk_node, vesk_node.gen.v1.control_plane_pb2
        if {kit_imported!r}:
            import vesk_sdk
        sys.setswitchinterval(1e-6)
        barrier = threading.Barrier(len(names))
        imported, errors = {{}}, []

        def body(name):
            barrier.wait()
            try:
                imported[name] = importlib.import_module(name)
            except BaseException as error:
                errors.append(repr(error))

        threads = [threading.Thread(target=body, args=(name,)) for name in names]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        sys.setswitchinterval(0.005)
        package = sys.modules["vesk_sdk.node"]
        emit({{
            "errors": errors,
            "imported": sorted(name for name in names if imported.get(name) is sys.modules[name]),
            "bound on the package": sorted(
                name for name in names
                if getattr(package, name.rpartition(".")[2], None) is sys.modules[name]),
            "unbound names": {{name: [n for n in sys.modules[name].__all__
                                     if not hasattr(sys.modules[name], n)] for name in names}},
            "imports by body": {{owner: [c["name"] for c in calls if c["owner"] == owner]
                                for owner in sorted({{c["owner"] for c in calls}})}},
        }})
    """).value
    assert result["errors"] == []
    assert result["imported"] == result["bound on the package"] == sorted(modules)
    assert result["unbound names"] == {name: [] for name in modules}
    ran = ["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade", *modules]
    assert result["imports by body"] == {name: BODY_IMPORTS[name] for name in sorted(ran)}


# --------------------------------------------------------------------------
# One node, eight threads
# --------------------------------------------------------------------------


@contextmanager
def frequent_switches():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def run_threads(body):
    """Runs ``body(thread_index)`` on eight threads at once; the errors they raised."""
    barrier = threading.Barrier(THREADS)
    errors = []

    def run(index):
        barrier.wait()
        try:
            body(index)
        except BaseException as error:  # noqa: BLE001 - handed to the test
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    with frequent_switches():
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    return errors


class EchoPort:
    """A stream output that hands back what it was given."""

    def publish(self, *, timestamp_ns, payload):
        return timestamp_ns, payload


class Commands:
    """A command handler that records which command it got."""

    def __init__(self):
        self.seen = []

    def __call__(self, command):
        self.seen.append(command.command)
        return "ignored"


@pytest.mark.parametrize("cls", [facade.SensorNode, facade.RobotNode], ids=lambda c: c.__name__)
def test_one_producer_node_on_eight_threads(cls):
    commands = Commands()
    extra = {"command_handler": commands} if cls is facade.RobotNode else {}
    node = build(cls, **extra)
    port = "robot_observation" if cls is facade.RobotNode else "sensor_observation"
    setattr(node, port, EchoPort())

    def body(index):
        previous = None
        for i in range(CALLS):
            observation = {"x": index, "i": i}
            timestamp = index * CALLS + i
            stamp, payload = node.publish_observation(observation, timestamp_ns=timestamp)
            assert stamp == timestamp and payload == observation and payload is not observation
            if cls is facade.RobotNode:
                reply = node._handle_robot_command({"command": f"{index}:{i}"})
                assert reply == {} and type(reply) is dict and reply is not previous
                previous = reply

    assert run_threads(body) == []
    if cls is facade.RobotNode:
        assert sorted(commands.seen) == sorted(f"{t}:{i}" for t in range(THREADS)
                                               for i in range(CALLS))


def answer(request):
    """The policy: the action is the observation, with three kinds of faulty reply."""
    x = request.observation["x"]
    if x % 11 == 5:
        return ActionResponse(request.step_id + 1, {"a": x})
    return ActionResponse(request.step_id, {"a": x}, takeover_requested=x % 13 == 7)


@pytest.mark.parametrize("cls", [facade.PolicyNode, facade.TeleopNode], ids=lambda c: c.__name__)
def test_one_controller_node_on_eight_threads(cls):
    commands = Commands()
    node = build(cls, observation_contract=contract("x"), handler=answer,
                 command_handler=commands)

    def body(index):
        for i in range(CALLS):
            step, x = index * CALLS + i, i
            request = {STEP: step, "x": x}
            try:
                reply = node._handle_action(request)
            except ValueError as error:
                reply = str(error)
            if x % 11 == 5:
                assert reply.endswith(f"expected {step}, received {step + 1}"), reply
            elif x % 13 == 7 and cls is facade.PolicyNode:
                assert reply == "PolicyNode cannot request teleop takeover"
            else:
                assert reply == {STEP: step, "a": x, "takeover_requested": x % 13 == 7}
            assert node._handle_robot_command({"command": f"{index}:{i}"}) == {}

    assert run_threads(body) == []
    assert sorted(commands.seen) == sorted(f"{t}:{i}" for t in range(THREADS)
                                           for i in range(CALLS))
