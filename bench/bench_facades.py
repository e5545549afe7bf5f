"""Speed of the node facades' hot paths: the kit against a plain-Python twin and the floor.

Each path runs in three variants in the same pyperf run:

* ``kit``: the class of ``vesk_sdk.node.facade``;
* ``twin``: the same class in Python source (tests/source_twin.py), as a node author would write it
  without the kit: the same bases, ``super().__init__`` keywords, declare calls and module
  globals, each looked up when its step runs;
* ``floor``: only the calls into the runtime (or the author's handlers) that the path cannot do
  without, with no facade around them.

Once a node is built its ports are replaced with a tiny port whose ``publish`` hands back a
prebuilt object, and the request paths run with the module globals ``ObservationStep``,
``TeleopRequest`` and ``RobotCommand`` of the facade module and of this module bound to tiny
fakes, so that the runtime's own cost is near zero and the same for all three variants.
Constructors run on the stand-in's ``Node`` as it is; their floor makes the same ``Node`` and
contract calls.

At the end the main process prints, per path, the median ns per call of kit / twin / floor and
R = (kit - floor) / (twin - floor): the kit's own cost as a share of what the same code costs
in Python. Then the kit's import self times, and the memory blocks its paths allocate.

    python bench/bench_facades.py --fast          # or bash bench/run.sh
    python bench/bench_facades.py --fast --no-reports -o result.json

Every hot path runs on two runtimes. On the Python runtime the tiny fakes (ports, ``to_payload``,
``from_payload``, the author's handlers) are Python functions, as in the stand-in: a call from the
kit into Python code enters the interpreter afresh, where the twin's Python-to-Python calls are
inlined. On the native runtime they are C callables, as in a runtime written in a compiled
language: a builtin as ``publish`` (``dict``), ``operator.itemgetter`` as ``from_payload``,
``itertools.repeat(...).__next__`` as ``to_payload`` and a dict's ``get`` as the handler. The
constructors run on the Python runtime only.

The entry table shows what a call from C into a Python function costs beyond the same call made
by Python code (which the interpreter inlines): (C caller, Python callee - C caller, C callee)
- (Python caller, Python callee - Python caller, C callee), with ``map`` drained by a zero-length
``deque`` as the C caller. The kit pays it once per Python callee: twice in a publish with a Python
port and step, three times in a policy request (``from_payload``, the handler, ``to_payload``).
"""

from __future__ import annotations

import collections
import contextlib
import gc
import itertools
import operator
import os
import platform
import re
import statistics
import subprocess
import sys
import tracemalloc
from collections.abc import Callable, Mapping
from time import perf_counter
from typing import Generic, TypeVar

import pyperf
from pydantic import BaseModel
from vesk_node import (
    ActionResponse,
    FieldContract,
    ImageValue,
    Message,
    Node,
    ObservationStep,
    OverflowPolicy,
    PayloadContract,
    ReceivedMessage,
    RobotCommand,
    RobotStep,
    TeleopRequest,
    ValueKind,
)
from vesk_node.message import Payload, Value

import vesk_sdk.node.facade as facade

# ---------------------------------------------------------------------------------------------
# The twin: the facade classes as plain Python, from the module that the tests share.

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
import source_twin  # noqa: E402
from source_twin import (  # noqa: E402
    CameraNode,
    PolicyNode,
    RobotNode,
    RobotStepNode,
    SensorNode,
    TeleopNode,
    _ControllerNodeBase,
)


# ---------------------------------------------------------------------------------------------
# Tiny stand-ins for what the runtime and the node author provide.

MESSAGE = object()  # what every tiny port's publish hands back
STEP_PAYLOAD = {"step_id": 3, "observation.x": 1.0}
REPLY_PAYLOAD = {"observation_step_id": 7, "a": 0.5, "takeover_requested": False}
REQUEST = {"observation_step_id": 7, "x": 1.0}
COMMAND_PAYLOAD = {"command": "home"}
OBSERVATION = {"x": 1.0, "y": 2.0, "z": 3.0}
IMAGE = ImageValue(data=b"\xff\xd8", width=2, height=1)
TYPED_REQUEST = object()
COMMAND = object()


class TinyPort:
    __slots__ = ()

    def publish(self, *, timestamp_ns, payload):
        return MESSAGE


class TinyStep:
    __slots__ = ()

    def to_payload(self):
        return STEP_PAYLOAD


class CPort:
    """Native runtime: a port whose publish is a C callable (it makes a small dict)."""

    __slots__ = ()
    publish = staticmethod(dict)


class CStep:
    """Native runtime: a step whose to_payload is a C callable."""

    __slots__ = ()
    to_payload = staticmethod(itertools.repeat(STEP_PAYLOAD).__next__)


class CReply:
    """Native runtime: a reply whose to_payload is a C callable."""

    __slots__ = ()
    observation_step_id = 7
    takeover_requested = False
    to_payload = staticmethod(itertools.repeat(REPLY_PAYLOAD).__next__)


C_REPLY = CReply()
# The author's handlers as C callables: the typed request (the request's step id, as
# itemgetter makes it) maps to the reply, the command to None.
c_author_handler = {7: C_REPLY}.get
c_author_command_handler = {"home": None}.get


class CObservationStep:
    STEP_ID_FIELD = "observation_step_id"
    from_payload = staticmethod(operator.itemgetter("observation_step_id"))


class CTeleopRequest(CObservationStep):
    pass


class CRobotCommand:
    from_payload = staticmethod(operator.itemgetter("command"))


class TinyReply:
    __slots__ = ()
    observation_step_id = 7
    takeover_requested = False

    def to_payload(self):
        return REPLY_PAYLOAD


REPLY = TinyReply()


class TinyObservationStep:
    STEP_ID_FIELD = "observation_step_id"

    @staticmethod
    def from_payload(payload):
        return TYPED_REQUEST


class TinyTeleopRequest(TinyObservationStep):
    pass


class TinyRobotCommand:
    @staticmethod
    def from_payload(payload):
        return COMMAND


def author_handler(request):
    return REPLY


def author_command_handler(command):
    return None


def author_action_handler(received):
    return None


TINY_REQUEST_TYPES = {
    "ObservationStep": TinyObservationStep,
    "TeleopRequest": TinyTeleopRequest,
    "RobotCommand": TinyRobotCommand,
}
C_REQUEST_TYPES = {
    "ObservationStep": CObservationStep,
    "TeleopRequest": CTeleopRequest,
    "RobotCommand": CRobotCommand,
}


@contextlib.contextmanager
def tiny_request_types(fakes=TINY_REQUEST_TYPES):
    """Bind the request and command types of the facade module and of this one to fakes."""
    saved = []
    for namespace in (vars(facade), vars(source_twin)):
        for name, fake in fakes.items():
            saved.append((namespace, name, namespace[name]))
            namespace[name] = fake
    try:
        yield
    finally:
        for namespace, name, value in reversed(saved):
            namespace[name] = value


class Config(BaseModel):
    rate_hz: int = 10


def scalar_contract(*names: str) -> PayloadContract:
    return PayloadContract(fields={n: FieldContract(kind=ValueKind.SCALAR) for n in names})


OBSERVATION_CONTRACT = scalar_contract("x", "y", "z")
ACTION_CONTRACT = scalar_contract("a")

# Keywords of each constructor as a node author passes them.
BUILD_KEYWORDS = {
    "SensorNode": {"config_type": Config, "observation_contract": OBSERVATION_CONTRACT},
    "CameraNode": {"config_type": Config},
    "RobotNode": {
        "config_type": Config,
        "observation_contract": OBSERVATION_CONTRACT,
        "action_contract": ACTION_CONTRACT,
        "action_handler": author_action_handler,
        "command_handler": author_command_handler,
    },
    "RobotStepNode": {"config_type": Config, "observation_contract": OBSERVATION_CONTRACT},
    "PolicyNode": {
        "config_type": Config,
        "observation_contract": OBSERVATION_CONTRACT,
        "action_contract": ACTION_CONTRACT,
        "handler": author_handler,
        "command_handler": author_command_handler,
    },
    "TeleopNode": {
        "config_type": Config,
        "observation_contract": OBSERVATION_CONTRACT,
        "action_contract": ACTION_CONTRACT,
        "handler": author_handler,
        "command_handler": author_command_handler,
    },
}


def build(variant: str, class_name: str, port_attr: str | None = None, port=None, **keywords):
    """A node of the kit or of the twin, its port `port_attr` replaced by `port` (by default a
    TinyPort); `keywords` override those of BUILD_KEYWORDS."""
    cls = getattr(facade, class_name) if variant == "kit" else globals()[class_name]
    node = cls(**{**BUILD_KEYWORDS[class_name], **keywords})
    if port_attr is not None:
        setattr(node, port_attr, TinyPort() if port is None else port)
    return node


# ---------------------------------------------------------------------------------------------
# Timed loops. The kit and the twin share each loop (only the node or class differs); every
# call is written as user code writes it.


def loop_publish_observation(loops, node, observation):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        node.publish_observation(observation, timestamp_ns=1)
    return perf_counter() - t0


def floor_publish_observation(loops, port, observation):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        port.publish(timestamp_ns=1, payload=dict(observation))
    return perf_counter() - t0


def loop_publish(loops, node, sample):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        node.publish(sample, timestamp_ns=1)
    return perf_counter() - t0


def floor_publish_image(loops, port, image):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        port.publish(timestamp_ns=1, payload={"image": image})
    return perf_counter() - t0


def floor_publish_step(loops, port, step):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        port.publish(timestamp_ns=1, payload=step.to_payload())
    return perf_counter() - t0


def loop_handle_action(loops, node, payload, fakes=TINY_REQUEST_TYPES):
    with tiny_request_types(fakes):
        it = itertools.repeat(None, loops)
        t0 = perf_counter()
        for _ in it:
            node._handle_action(payload)
        return perf_counter() - t0


def floor_handle_action(loops, request_type, handler, payload):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        handler(request_type.from_payload(payload)).to_payload()
    return perf_counter() - t0


def loop_handle_robot_command(loops, node, payload, fakes=TINY_REQUEST_TYPES):
    with tiny_request_types(fakes):
        it = itertools.repeat(None, loops)
        t0 = perf_counter()
        for _ in it:
            node._handle_robot_command(payload)
        return perf_counter() - t0


def floor_handle_robot_command(loops, command_type, handler, payload):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        handler(command_type.from_payload(payload))
        reply = {}  # noqa: F841 - the reply payload every command gets
    return perf_counter() - t0


def loop_construct(loops, cls, keywords):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        cls(**keywords)
    return perf_counter() - t0


# The construction floors: a bare instance, Node.__init__ with its six keywords, the runtime's
# contract calls and the declarations, nothing stored on the node.
NODE_INIT = Node.__init__
NEW = object.__new__


def floor_construct_sensor(loops, cls, config, observation_contract):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        node = NEW(cls)
        NODE_INIT(node, config_type=config, on_configure=None, on_start=None, on_stop=None,
                  on_reset_fault=None, on_shutdown=None)
        node.declare_stream_output("sensor_observation", payload_contract=observation_contract)
    return perf_counter() - t0


def floor_construct_camera(loops, cls, config):
    it = itertools.repeat(None, loops)
    t0 = perf_counter()
    for _ in it:
        node = NEW(cls)
        NODE_INIT(node, config_type=config, on_configure=None, on_start=None, on_stop=None,
                  on_reset_fault=None, on_shutdown=None)
        node.declare_stream_output(
            "image",
            payload_contract=PayloadContract(fields={"image": FieldContract(kind=ValueKind.IMAGE)}),
        )
    return perf_counter() - t0


def floor_construct_robot(loops, cls, config, observation_contract, action_contract,
                          action_handler, request_handler):
    it = itertools.repeat(None, loops)
    drop_oldest = OverflowPolicy.DROP_OLDEST
    command_type = RobotCommand
    t0 = perf_counter()
    for _ in it:
        node = NEW(cls)
        NODE_INIT(node, config_type=config, on_configure=None, on_start=None, on_stop=None,
                  on_reset_fault=None, on_shutdown=None)
        node.declare_stream_output("robot_observation", payload_contract=observation_contract)
        node.declare_callback_input("action_command", payload_contract=action_contract,
                                    capacity=1, overflow=drop_oldest, callback=action_handler)
        node.declare_request_server("robot_command", request=command_type.payload_contract(),
                                    response=command_type.response_contract(),
                                    handler=request_handler)
    return perf_counter() - t0


def floor_construct_robot_step(loops, cls, config, observation_contract):
    it = itertools.repeat(None, loops)
    step_type = RobotStep
    t0 = perf_counter()
    for _ in it:
        node = NEW(cls)
        NODE_INIT(node, config_type=config, on_configure=None, on_start=None, on_stop=None,
                  on_reset_fault=None, on_shutdown=None)
        node.declare_stream_output(
            "robot_step", payload_contract=step_type.payload_contract(observation_contract, None)
        )
    return perf_counter() - t0


def floor_construct_controller(loops, cls, request_type, config, observation_contract,
                               action_contract, request_handler):
    it = itertools.repeat(None, loops)
    response_type = ActionResponse
    command_type = RobotCommand
    t0 = perf_counter()
    for _ in it:
        node = NEW(cls)
        NODE_INIT(node, config_type=config, on_configure=None, on_start=None, on_stop=None,
                  on_reset_fault=None, on_shutdown=None)
        node.declare_request_server("action",
                                    request=request_type.payload_contract(observation_contract),
                                    response=response_type.payload_contract(action_contract),
                                    handler=request_handler)
        node.declare_request_server("robot_command", request=command_type.payload_contract(),
                                    response=command_type.response_contract(),
                                    handler=request_handler)
    return perf_counter() - t0


# ---------------------------------------------------------------------------------------------
# The paths: per variant, a timed loop and its arguments.


def publish_path(name, class_name, port_attr, loop, floor, sample):
    def variants(native=False):
        port = CPort if native else TinyPort
        chosen = CStep() if native and isinstance(sample, TinyStep) else sample
        return {
            "kit": (loop, (build("kit", class_name, port_attr, port()), chosen)),
            "twin": (loop, (build("twin", class_name, port_attr, port()), chosen)),
            "floor": (floor, (port(), chosen)),
        }

    return name, variants


def request_path(name, class_name, loop, floor, floor_args, payload, native_floor_args=None,
                 native_handlers=None):
    def variants(native=False):
        if not native:
            return {
                "kit": (loop, (build("kit", class_name), payload)),
                "twin": (loop, (build("twin", class_name), payload)),
                "floor": (floor, (*floor_args, payload)),
            }
        return {
            "kit": (loop, (build("kit", class_name, **native_handlers), payload, C_REQUEST_TYPES)),
            "twin": (loop, (build("twin", class_name, **native_handlers), payload,
                            C_REQUEST_TYPES)),
            "floor": (floor, (*native_floor_args, payload)),
        }

    return name, variants


def construct_path(class_name, floor, *floor_args):
    def variants(native=False):
        keywords = BUILD_KEYWORDS[class_name]
        return {
            "kit": (loop_construct, (getattr(facade, class_name), keywords)),
            "twin": (loop_construct, (globals()[class_name], keywords)),
            "floor": (floor, (getattr(facade, class_name), *floor_args)),
        }

    return f"{class_name}()", variants


PATHS = [
    publish_path("SensorNode.publish_observation", "SensorNode", "sensor_observation",
                 loop_publish_observation, floor_publish_observation, OBSERVATION),
    publish_path("RobotNode.publish_observation", "RobotNode", "robot_observation",
                 loop_publish_observation, floor_publish_observation, OBSERVATION),
    publish_path("CameraNode.publish", "CameraNode", "image",
                 loop_publish, floor_publish_image, IMAGE),
    publish_path("RobotStepNode.publish", "RobotStepNode", "robot_step",
                 loop_publish, floor_publish_step, TinyStep()),
    request_path("PolicyNode._handle_action", "PolicyNode", loop_handle_action,
                 floor_handle_action, (TinyObservationStep, author_handler), REQUEST,
                 (CObservationStep, c_author_handler), {"handler": c_author_handler}),
    request_path("TeleopNode._handle_action", "TeleopNode", loop_handle_action,
                 floor_handle_action, (TinyTeleopRequest, author_handler), REQUEST,
                 (CTeleopRequest, c_author_handler), {"handler": c_author_handler}),
    request_path("RobotNode._handle_robot_command", "RobotNode", loop_handle_robot_command,
                 floor_handle_robot_command, (TinyRobotCommand, author_command_handler),
                 COMMAND_PAYLOAD, (CRobotCommand, c_author_command_handler),
                 {"command_handler": c_author_command_handler}),
    construct_path("SensorNode", floor_construct_sensor, Config, OBSERVATION_CONTRACT),
    construct_path("CameraNode", floor_construct_camera, Config),
    construct_path("RobotNode", floor_construct_robot, Config, OBSERVATION_CONTRACT,
                   ACTION_CONTRACT, author_action_handler, author_command_handler),
    construct_path("RobotStepNode", floor_construct_robot_step, Config, OBSERVATION_CONTRACT),
    construct_path("PolicyNode", floor_construct_controller, ObservationStep, Config,
                   OBSERVATION_CONTRACT, ACTION_CONTRACT, author_command_handler),
    construct_path("TeleopNode", floor_construct_controller, TeleopRequest, Config,
                   OBSERVATION_CONTRACT, ACTION_CONTRACT, author_command_handler),
]
VARIANTS = ("kit", "twin", "floor")
RUNTIMES = ("Python", "native")


def runs_on(name, runtime):
    """Whether path `name` runs on `runtime`: the constructors only on the Python runtime."""
    return runtime == "Python" or not name.endswith("()")


def bench_name(name, variant, runtime):
    return f"{name} [{variant}]" if runtime == "Python" else f"{name} [{variant}, native]"


# ---------------------------------------------------------------------------------------------
# The entry into the interpreter: a call from C into a Python function against the same call
# from Python code.


def python_callee(x):
    return x


C_CALLEE = abs  # a C function of one argument that hands back a small int


def entry_from_c(loops, callee):
    it = itertools.repeat(1, loops)
    drain = collections.deque
    t0 = perf_counter()
    drain(map(callee, it), maxlen=0)
    return perf_counter() - t0


def entry_from_python(loops, callee):
    it = itertools.repeat(1, loops)
    t0 = perf_counter()
    for x in it:
        callee(x)
    return perf_counter() - t0


ENTRY_BENCHES = {
    "C caller, Python callee": (entry_from_c, python_callee),
    "C caller, C callee": (entry_from_c, C_CALLEE),
    "Python caller, Python callee": (entry_from_python, python_callee),
    "Python caller, C callee": (entry_from_python, C_CALLEE),
}


# ---------------------------------------------------------------------------------------------
# Reports of the main process.


def print_speed_table(results, runtime):
    fakes = {"Python": "ports, from_payload, to_payload and handlers are Python functions",
             "native": "they are C callables"}[runtime]
    print()
    print(f"== CPython {platform.python_version()}, {runtime} runtime ({fakes}): median ns per "
          f"call (load average {' '.join(f'{x:.2f}' for x in os.getloadavg())})")
    header = f"{'path':34} {'kit':>9} {'twin':>9} {'floor':>9} {'R':>6}"
    print(header)
    print("-" * len(header))
    for name, _ in PATHS:
        if not runs_on(name, runtime):
            continue
        ns = {v: results[bench_name(name, v, runtime)].median() * 1e9 for v in VARIANTS}
        spread = ns["twin"] - ns["floor"]
        ratio = f"{(ns['kit'] - ns['floor']) / spread:6.2f}" if spread > 0 else "   n/a"
        print(f"{name:34} {ns['kit']:9.1f} {ns['twin']:9.1f} {ns['floor']:9.1f} {ratio}")
    print("R = (kit - floor) / (twin - floor); below 1 the kit's own work costs less than the "
          "same steps in Python.")


def print_entry_table(results):
    ns = {name: results[f"entry: {name}"].median() * 1e9 for name in ENTRY_BENCHES}
    from_c = ns["C caller, Python callee"] - ns["C caller, C callee"]
    from_python = ns["Python caller, Python callee"] - ns["Python caller, C callee"]
    print()
    print(f"== CPython {platform.python_version()}: entry into the interpreter per Python callee, "
          "median ns per call")
    for name, value in ns.items():
        print(f"   {name:34} {value:7.1f}")
    print(f"   {'Python callee, called from C':34} {from_c:7.1f}   (beyond a C callee)")
    print(f"   {'Python callee, called from Python':34} {from_python:7.1f}   (beyond a C callee)")
    print(f"   {'entry: the difference':34} {from_c - from_python:7.1f}")


COMPAT_MODULES = [
    "vesk_sdk.node." + name
    for name in ("codec", "contract", "control", "control_step", "execution", "lifecycle",
                 "message", "node", "port", "routing", "runtime", "testing", "transport",
                 "zenoh", "zenoh_control")
]
IMPORT_LINE = re.compile(r"^import time:\s+(\d+) \|\s+(\d+) \|\s*(\S+)\s*$")


def import_self_times(modules, runs=7):
    """Self time in µs of each module in `python -X importtime`, over `runs` fresh processes."""
    samples: dict[str, list[int]] = {m: [] for m in modules}
    statement = "; ".join(f"import {m}" for m in modules)
    for _ in range(runs):
        done = subprocess.run([sys.executable, "-X", "importtime", "-c", statement],
                              capture_output=True, text=True, check=True)
        seen: dict[str, int] = {}
        for line in done.stderr.splitlines():
            match = IMPORT_LINE.match(line)
            if match and match[3] in samples and match[3] not in seen:
                seen[match[3]] = int(match[1])
        for module in modules:
            samples[module].append(seen[module])
    return samples


# The kit's first three modules written as Python source, for the import comparison: the
# package vesk_sdk_source, whose root and node package make the kit's from-imports and whose
# facade is the twin.
SOURCE_KIT = "vesk_sdk_source"
# What those modules import, loaded before either side is imported.
IMPORT_DEPENDENCIES = "import __future__, collections.abc, typing, pydantic, vesk_node, vesk_node.message"


def write_source_kit(directory):
    import compileall
    import shutil

    import vesk_sdk
    import vesk_sdk.node

    def body(doc, imports, exports):
        lines = [repr(doc)]
        for source, names in imports:
            lines.append(f"from {source} import (\n" + "".join(f"    {n},\n" for n in names) + ")")
        lines.append("__all__ = (" + "".join(f"{n!r}, " for n in exports) + ")")
        return "\n".join(lines) + "\n"

    facade_names = list(facade.__all__)
    runtime_names = [n for n in vesk_sdk.node.__all__ if n not in set(facade_names)]
    root = os.path.join(directory, SOURCE_KIT)
    node = os.path.join(root, "node")
    os.makedirs(node, exist_ok=True)
    with open(os.path.join(root, "__init__.py"), "w") as out:
        out.write(body(vesk_sdk.__doc__, [(f"{SOURCE_KIT}.node", vesk_sdk.__all__)],
                       vesk_sdk.__all__))
    with open(os.path.join(node, "__init__.py"), "w") as out:
        out.write(body(vesk_sdk.node.__doc__,
                       [("vesk_node", runtime_names), (f"{SOURCE_KIT}.node.facade", facade_names)],
                       vesk_sdk.node.__all__))
    shutil.copy(source_twin.__file__, os.path.join(node, "facade.py"))
    compileall.compile_dir(root, quiet=1)


def print_import_times():
    print()
    print("== import self time, µs (median / min of 7 runs each)")
    three = import_self_times(["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade"])
    compat = import_self_times(COMPAT_MODULES)
    for title, samples in (("import vesk_sdk", three), ("compatibility modules, one run", compat)):
        print(f"-- {title}")
        for module, values in samples.items():
            print(f"   {module:34} {statistics.median(values):7.0f} {min(values):7.0f}")
        if samples is compat:
            total = [sum(run) for run in zip(*samples.values())]
            print(f"   {'all fifteen':34} {statistics.median(total):7.0f} {min(total):7.0f}")


class KeepingPort:
    """A port whose publish hands back the payload it was given, so a kept result keeps it."""

    __slots__ = ()

    def publish(self, *, timestamp_ns, payload):
        return payload


_seen = [0]


class WatchingPort:
    """A port that notes how many memory blocks are allocated when the runtime is reached."""

    __slots__ = ()

    def publish(self, *, timestamp_ns, payload):
        _seen[0] = sys.getallocatedblocks()
        return MESSAGE


class WatchingReply(TinyReply):
    __slots__ = ()

    def to_payload(self):
        _seen[0] = sys.getallocatedblocks()
        return REPLY_PAYLOAD


def watching_handler(request):
    return WATCHING_REPLY


def watching_command_handler(command):
    _seen[0] = sys.getallocatedblocks()


WATCHING_REPLY = WatchingReply()


def traced_blocks(call, n):
    """Blocks that tracemalloc sees still allocated after `n` calls, per call, with the results
    kept in a list and with them dropped."""
    counts = []
    for keep in (True, False):
        results = [None] * n
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.take_snapshot()
            if keep:
                for i in range(n):
                    results[i] = call()
            else:
                for _ in range(n):
                    call()
            gc.collect()
            after = tracemalloc.take_snapshot()
        finally:
            tracemalloc.stop()
        ignore = [tracemalloc.Filter(False, tracemalloc.__file__)]
        diff = after.filter_traces(ignore).compare_to(before.filter_traces(ignore), "filename")
        counts.append(sum(stat.count_diff for stat in diff) / n)
        del results
    return counts


def blocks_in_flight(call, repeats=200):
    """Blocks allocated by a call and still alive when it reaches the runtime (median)."""
    calibration = []
    deltas = []
    for _ in range(repeats):
        before = sys.getallocatedblocks()
        _seen[0] = sys.getallocatedblocks()
        calibration.append(_seen[0] - before)
        before = sys.getallocatedblocks()
        call()
        deltas.append(_seen[0] - before)
    return statistics.median(deltas) - statistics.median(calibration)


def memory_calls(name):
    """For path `name`: per variant, (one call whose result is kept, one call that notes the
    blocks in flight where it reaches the runtime); None where a variant has no such call."""
    if name.endswith("()"):
        class_name = name[:-2]
        keywords = BUILD_KEYWORDS[class_name]
        kit, twin = getattr(facade, class_name), globals()[class_name]
        return {"kit": (lambda: kit(**keywords), None), "twin": (lambda: twin(**keywords), None)}
    class_name, method = name.split(".")
    calls = {}
    if method == "publish_observation":
        port_attr = {"SensorNode": "sensor_observation", "RobotNode": "robot_observation"}
        for variant in ("kit", "twin"):
            keeping = build(variant, class_name, port_attr[class_name], KeepingPort())
            watching = build(variant, class_name, port_attr[class_name], WatchingPort())
            calls[variant] = (
                lambda node=keeping: node.publish_observation(OBSERVATION, timestamp_ns=1),
                lambda node=watching: node.publish_observation(OBSERVATION, timestamp_ns=1),
            )
        port = WatchingPort()
        calls["floor"] = (None, lambda: port.publish(timestamp_ns=1, payload=dict(OBSERVATION)))
    elif method == "publish":
        port_attr, sample = {"CameraNode": ("image", IMAGE),
                             "RobotStepNode": ("robot_step", TinyStep())}[class_name]
        for variant in ("kit", "twin"):
            keeping = build(variant, class_name, port_attr, KeepingPort())
            watching = build(variant, class_name, port_attr, WatchingPort())
            calls[variant] = (lambda node=keeping: node.publish(sample, timestamp_ns=1),
                              lambda node=watching: node.publish(sample, timestamp_ns=1))
        port = WatchingPort()
        if class_name == "CameraNode":
            calls["floor"] = (None, lambda: port.publish(timestamp_ns=1, payload={"image": sample}))
        else:
            calls["floor"] = (None, lambda: port.publish(timestamp_ns=1,
                                                         payload=sample.to_payload()))
    elif method == "_handle_action":
        for variant in ("kit", "twin"):
            node = build(variant, class_name)
            watching = build(variant, class_name, handler=watching_handler)
            calls[variant] = (lambda node=node: node._handle_action(REQUEST),
                              lambda node=watching: node._handle_action(REQUEST))
        calls["floor"] = (None, lambda: watching_handler(
            TinyObservationStep.from_payload(REQUEST)).to_payload())
    else:
        for variant in ("kit", "twin"):
            node = build(variant, class_name)
            watching = build(variant, class_name, command_handler=watching_command_handler)
            calls[variant] = (lambda node=node: node._handle_robot_command(COMMAND_PAYLOAD),
                              lambda node=watching: node._handle_robot_command(COMMAND_PAYLOAD))
        calls["floor"] = (None, lambda: (watching_command_handler(
            TinyRobotCommand.from_payload(COMMAND_PAYLOAD)), {}))
    return calls


def print_memory_table(calls_per_path=20000, nodes_per_class=2000):
    print()
    print(f"== memory blocks per call ({calls_per_path} calls, {nodes_per_class} constructions): "
          "kept = still allocated with the results kept in a list; dropped = still allocated "
          "with the results dropped; in flight = allocated by the call and alive when it "
          "reaches the runtime (freelists hide some)")
    header = (f"{'path':34} {'kept kit':>9} {'twin':>6} {'dropped kit':>12} {'twin':>6}"
              f" {'in flight kit':>14} {'twin':>6} {'floor':>6}")
    print(header)
    print("-" * len(header))
    for name, _ in PATHS:
        calls = memory_calls(name)  # nodes built with the runtime's own types
        kept, dropped, flight = {}, {}, {}
        construction = name.endswith("()")
        n = nodes_per_class if construction else calls_per_path
        with contextlib.nullcontext() if construction else tiny_request_types():
            for variant in ("kit", "twin"):
                kept[variant], dropped[variant] = traced_blocks(calls[variant][0], n)
            for variant in VARIANTS:
                watch = calls.get(variant, (None, None))[1]
                flight[variant] = "-" if watch is None else f"{blocks_in_flight(watch):g}"
        print(f"{name:34} {kept['kit']:9.2f} {kept['twin']:6.2f} {dropped['kit']:12.2f}"
              f" {dropped['twin']:6.2f} {flight['kit']:>14} {flight['twin']:>6}"
              f" {flight['floor']:>6}")


# ---------------------------------------------------------------------------------------------


def count_mode(argv) -> bool:
    """For bench/count.sh, outside pyperf. ``--count-list``: the runtime, path and variant of
    every timed benchmark, one a line (tab-separated); ``--count RUNTIME PATH VARIANT LOOPS``:
    run that benchmark's loop once with LOOPS calls (RUNTIME ``entry``: an entry benchmark);
    ``--count-table``: the tables of the instructions per call read from stdin (the list's lines
    with the count appended)."""
    if argv[:1] == ["--count-list"]:
        for runtime in RUNTIMES:
            for name, variants in PATHS:
                if runs_on(name, runtime):
                    for variant in VARIANTS:
                        print(f"{runtime}\t{name}\t{variant}")
        for name in ENTRY_BENCHES:
            print(f"entry\t{name}\t-")
        return True
    if argv[:1] == ["--write-source-kit"]:
        write_source_kit(argv[1])
        print(IMPORT_DEPENDENCIES)
        return True
    if argv[:1] == ["--count-table"]:  # stdin: runtime, path, variant, instructions per call
        counts = {}
        for line in sys.stdin:
            runtime, name, variant, ir = line.rstrip("\n").split("\t")
            counts[runtime, name, variant] = int(ir)
        for runtime in RUNTIMES:
            print(f"\n== CPython {platform.python_version()}, {runtime} runtime: instructions "
                  "per call")
            print(f"{'path':34} {'kit':>9} {'twin':>8} {'floor':>8} {'R':>6}")
            for name, _ in PATHS:
                if runs_on(name, runtime):
                    kit, twin, floor = (counts[runtime, name, v] for v in VARIANTS)
                    r = f"{(kit - floor) / (twin - floor):6.2f}" if twin > floor else "   n/a"
                    print(f"{name:34} {kit:9} {twin:8} {floor:8} {r}")
        entry = {name: counts["entry", name, "-"] for name in ENTRY_BENCHES}
        print(f"\n== CPython {platform.python_version()}: entry into the interpreter per Python "
              "callee, instructions per call")
        for name, ir in entry.items():
            print(f"   {name:34} {ir:6}")
        from_c = entry["C caller, Python callee"] - entry["C caller, C callee"]
        from_python = entry["Python caller, Python callee"] - entry["Python caller, C callee"]
        print(f"   {'entry: the difference':34} {from_c - from_python:6}")
        return True
    if argv[:1] == ["--count"]:
        runtime, name, variant, loops = argv[1:5]
        if runtime == "entry":
            loop, callee = ENTRY_BENCHES[name]
            loop_args = (callee,)
        else:
            loop, loop_args = dict(PATHS)[name](runtime == "native")[variant]
        # A collection that falls inside one run's loop and not the other's would be counted as
        # the calls' own: every loop starts with the collector's counts at zero.
        gc.collect()
        loop(int(loops), *loop_args)
        # Nor is the interpreter's shutdown, whose collection depends on the heap's last state.
        sys.stdout.flush()
        os._exit(0)
    return False


def main() -> None:
    if count_mode(sys.argv[1:]):
        return
    # 8 worker processes per benchmark rather than pyperf's 20 keep a run of all 64 benchmarks
    # near 10 minutes with --fast, which halves them; --processes overrides.
    runner = pyperf.Runner(processes=8)
    runner.argparser.add_argument(
        "--no-reports", action="store_true",
        help="print only the speed and entry tables (no import times, no memory blocks)")
    args = runner.parse_args()
    results = {}
    for runtime in RUNTIMES:
        for name, variants in PATHS:
            if not runs_on(name, runtime):
                continue
            for variant, (loop, loop_args) in variants(runtime == "native").items():
                bench = bench_name(name, variant, runtime)
                results[bench] = runner.bench_time_func(bench, loop, *loop_args)
    for name, (loop, callee) in ENTRY_BENCHES.items():
        results[f"entry: {name}"] = runner.bench_time_func(f"entry: {name}", loop, callee)
    if args.worker:
        return
    for runtime in RUNTIMES:
        print_speed_table(results, runtime)
    print_entry_table(results)
    if not args.no_reports:
        print_import_times()
        print_memory_table()
    sys.stdout.flush()


if __name__ == "__main__":
    main()
