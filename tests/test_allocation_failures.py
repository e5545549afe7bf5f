"""Allocation failures: every import, construction and hot path survives a failed allocation.

For each operation a child interpreter makes allocation number N fail (``_testcapi``'s memory
hooks), for N = 0, 1, 2, ... until the operation runs through without any failure for a good
many N in a row. Each attempt must end in success or in a MemoryError (also one that caused or
preceded another error), never in a crash, a SystemError or another error of the kit's own;
after a failed attempt the hooks are removed and the kit must import and work.

The attempts run in forked workers of the child, so that a crash names the allocation that
caused it and the next attempts start from a sound process. The first import of the kit
gets a fresh fork for every attempt: only then is each attempt a first import.

Two faults of the interpreters themselves are kept apart from the kit's: CPython 3.12 and
3.13.0 release a code object once too often when making a function fails for want of memory
(gh-122752), so an attempt whose failure hit the creation of a function in Python code ends
its worker; and where the interpreter crashes under a failed allocation on its own (3.13.0's
dict.setdefault does, in a dict resize), a crash is reported as a warning instead of a failure,
but only when it happened at that very place: the innermost frames of the crashed worker's C
stack (written by a small fatal-signal handler built for the test) must be those of the
interpreter's own crash. Any other crash fails, the kit's code at its top or not.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import warnings

import pytest

from support import COMPAT_MODULES, run_python

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(os, "fork"):
    pytest.skip("the attempts run in forked workers", allow_module_level=True)
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("the interpreter has no allocation-failure hooks", allow_module_level=True)

DRIVER = r'''
import _testcapi, ctypes, dis, importlib, json, os, re, sys, tempfile, traceback

import pydantic, vesk_node
for _last in ("codec", "contract", "control", "control_step", "execution", "lifecycle",
              "message", "node", "port", "routing", "runtime", "testing", "transport",
              "zenoh", "zenoh_control", "gen.v1.control_plane_pb2"):
    importlib.import_module("vesk_node." + _last)

set_nomemory = _testcapi.set_nomemory
remove_hooks = _testcapi.remove_mem_hooks
# The C stack of a crashed worker, written by a fatal-signal handler (see CRASH_STACK_SOURCE);
# without the handler a crash shows no stack, and no crash can be excused.
crash_stack = None
if os.environ.get("VESK_CRASH_STACK_LIBRARY"):
    crash_stack = ctypes.CDLL(os.environ["VESK_CRASH_STACK_LIBRARY"])
    crash_stack.crash_stack_install()
STACKS = tempfile.mkdtemp()
MAKE_FUNCTION = dis.opmap["MAKE_FUNCTION"]
FUNCTION_CREATION_UNSAFE = sys.version_info >= (3, 12)
KIT_FUNCTIONS = set(json.loads(os.environ["VESK_KIT_FUNCTIONS"]))
# What a SystemError says about who lost or left an error: the eval loop itself, or a callable.
LOST_BY_EVAL_LOOP = "error return without exception set"
CALLABLE = re.compile(r"^<(?:function|built-in function|built-in method) ([^ >]+)")


def related(error):
    """The error and every error it was caused by or raised in the handling of."""
    found, todo = [], [error]
    while todo:
        e = todo.pop()
        if e is not None and not any(e is f for f in found):
            found.append(e)
            todo += [e.__cause__, e.__context__]
    return found


def describe(error):
    return "".join(traceback.format_exception(error))[-4000:]


def classify(error):
    errors = related(error)
    for e in errors:
        if isinstance(e, SystemError):
            text = str(e)
            named = CALLABLE.match(text)
            # The interpreter loses errors under a failed allocation in plain source code too:
            # in its eval loop, or in a function of its own library.
            if text == LOST_BY_EVAL_LOOP or (
                    named and named.group(1) not in KIT_FUNCTIONS and "vesk" not in text):
                return "interpreter", None
            return "kit", describe(error)
    for e in errors:
        if isinstance(e, MemoryError):
            tb = e.__traceback__
            while tb is not None and tb.tb_next is not None:
                tb = tb.tb_next
            if (FUNCTION_CREATION_UNSAFE and tb is not None
                    and tb.tb_frame.f_code.co_code[tb.tb_lasti] == MAKE_FUNCTION):
                return "function", None
            return "memory", None
        if isinstance(e, RuntimeError) and str(e) == "can't allocate lock":
            return "memory", None
    return "kit", describe(error)


class Operation:
    """One operation to sweep: ``prepare()`` sets the scene before each attempt, ``run()`` is
    what the failed allocation hits, ``check(result)`` judges a run that returned, and
    ``expected`` is the (error type, text) that a correct run raises, if any."""

    def __init__(self, name, run, check=lambda result: None, prepare=lambda: None,
                 expected=None, block=100000, past=lambda: False, past_limit=None):
        self.name, self.run, self.check, self.prepare = name, run, check, prepare
        self.expected, self.block, self.past, self.past_limit = expected, block, past, past_limit

    def raised_as_expected(self, error):
        return bool(self.expected) and isinstance(error, self.expected[0]) \
            and self.expected[1] in str(error)

    def recover(self):
        """After a failure, with the hooks removed: the operation runs through and is right."""
        self.prepare()
        try:
            result = self.run()
        except BaseException as error:
            if not self.raised_as_expected(error):
                raise
            return
        self.check(result)


def attempt(op, n):
    op.prepare()
    error = result = None
    try:
        set_nomemory(n, n + 1)
        try:
            result = op.run()
        finally:
            remove_hooks()
    except BaseException as exc:
        error = exc
    past = bool(op.past())
    if error is None:
        kind, detail = "ok", None
        try:
            op.check(result)
        except BaseException as exc:
            kind, detail = "kit", "wrong result without an error: " + describe(exc)
    elif op.raised_as_expected(error):
        kind, detail = "ok", None
    else:
        kind, detail = classify(error)
    error = result = None
    if kind in ("memory", "interpreter"):
        try:
            op.recover()
        except BaseException as exc:
            kind, detail = "kit", "does not work after the failure: " + describe(exc)
    return {"n": n, "kind": kind, "detail": detail, "past": past}


def worker(op, start, streak, past_streak, settle, write):
    for n in range(start, start + op.block):
        record = attempt(op, n)
        streak = streak + 1 if record["kind"] == "ok" else 0
        past_streak = past_streak + 1 if record["past"] else 0
        record["done"] = streak >= settle or bool(op.past_limit and past_streak >= op.past_limit)
        if record["done"]:
            try:
                kit_works()
            except BaseException as exc:
                record["afterwards"] = describe(exc)
        write(record)
        if record["done"] or record["kind"] == "function":
            return


def sweep(op, settle=40, limit=8000, start=0):
    """Attempts N = start, start + 1, ... in forked workers; a summary of what they found."""
    n, streak, past_streak = start, 0, 0
    counts, problems, crashes = {}, [], []
    while n < limit:
        sys.stdout.flush()
        sys.stderr.flush()
        read_end, write_end = os.pipe()
        stack_file = os.path.join(STACKS, "stack")
        stack_fd = os.open(stack_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            if crash_stack is not None:
                crash_stack.crash_stack_to(stack_fd)
            status = 0
            try:
                worker(op, n, streak, past_streak, settle,
                       lambda r: os.write(write_end, (json.dumps(r) + "\n").encode()))
            except BaseException:
                traceback.print_exc()
                status = 3
            os._exit(status)
        os.close(write_end)
        os.close(stack_fd)
        records = []
        with os.fdopen(read_end) as lines:
            for line in lines:
                records.append(json.loads(line))
        _, status = os.waitpid(pid, 0)
        for record in records:
            counts[record["kind"]] = counts.get(record["kind"], 0) + 1
            if record["kind"] == "kit":
                problems.append([record["n"], record["detail"]])
            streak = streak + 1 if record["kind"] == "ok" else 0
            past_streak = past_streak + 1 if record["past"] else 0
        if records and records[-1]["done"]:
            if "afterwards" in records[-1]:
                problems.append(["after the sweep", records[-1]["afterwards"]])
            return {"operation": op.name, "completes at": records[-1]["n"] - settle + 1,
                    "counts": counts, "problems": problems, "crashes": crashes}
        n = records[-1]["n"] + 1 if records else n
        if status:  # the attempt after the last one reported ended the worker
            with open(stack_file) as stack:
                crashes.append([n, f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
                                else f"status {os.waitstatus_to_exitcode(status)}", stack.read()])
            n, streak, past_streak = n + 1, 0, 0
    return {"operation": op.name, "completes at": None, "counts": counts,
            "problems": problems, "crashes": crashes}


def kit_modules():
    return [m for m in sys.modules if m == "vesk_sdk" or m.startswith("vesk_sdk.")]


def forget_kit():
    for name in kit_modules():
        del sys.modules[name]


def kit_works():
    """A fresh import of the kit, a node and a compatibility module all work."""
    forget_kit()
    import vesk_sdk
    import vesk_sdk.node.port
    from vesk_node import FieldContract, PayloadContract, ValueKind
    from pydantic import BaseModel
    assert len(vesk_sdk.__all__) == 62 and all(hasattr(vesk_sdk, n) for n in vesk_sdk.__all__)
    assert all(hasattr(vesk_sdk.node.port, n) for n in vesk_sdk.node.port.__all__)

    class Config(BaseModel):
        pass

    contract = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})
    node = vesk_sdk.SensorNode(config_type=Config, observation_contract=contract)
    assert node.publish_observation({"x": 1}, timestamp_ns=5).payload == {"x": 1}


def report(results):
    sys.stdout.write("@@result@@ " + json.dumps(results) + "\n")
    sys.stdout.flush()
'''

FIRST_IMPORT = r'''
def extension_loaded():
    """Whether the kit's extension file is mapped into this process."""
    with open("/proc/self/maps") as maps:
        return any("vesk_sdk" in line for line in maps)


def loads_extension(n):
    """Whether an import whose allocation n fails gets as far as loading the extension."""
    pid = os.fork()
    if pid == 0:
        set_nomemory(n, n + 1)
        try:
            try:
                __import__("vesk_sdk")
            finally:
                remove_hooks()
        except BaseException:
            pass
        os._exit(1 if extension_loaded() else 0)
    _, status = os.waitpid(pid, 0)
    return not os.WIFEXITED(status) or os.WEXITSTATUS(status) == 1


# Allocations before the extension is loaded are the interpreter's path search alone: start
# the sweep a little before the first allocation whose failure still lets it load.
first = 0
if os.path.exists("/proc/self/maps"):
    low, high = 0, 64
    while not loads_extension(high) and high < 1 << 16:
        low, high = high, high * 2
    while low < high:
        middle = (low + high) // 2
        low, high = (low, middle) if loads_extension(middle) else (middle + 1, high)
    first = max(0, low - 10)

meta_path_size = len(sys.meta_path)
op = Operation("import vesk_sdk, the first time", run=lambda: __import__("vesk_sdk"),
               check=lambda module: kit_works(), block=1,
               past=lambda: len(sys.meta_path) > meta_path_size, past_limit=30)
op.recover = kit_works
report([sweep(op, start=first)])
'''

IMPORT_AGAIN = r'''
import vesk_sdk

def check_kit(module):
    kit = sys.modules["vesk_sdk"]
    assert module is kit and all(hasattr(kit, n) for n in kit.__all__)
    assert all(hasattr(kit.node.facade, n) for n in kit.node.facade.__all__)

report([sweep(Operation("import vesk_sdk, once more", prepare=forget_kit,
                        run=lambda: __import__("vesk_sdk"), check=check_kit))])
'''

COMPAT = r'''
import vesk_sdk, vesk_sdk.node

def compat_operation(name):
    last = name.rpartition(".")[2]

    def prepare():
        sys.modules.pop(name, None)
        vars(vesk_sdk.node).pop(last, None)

    def check(result):
        module = sys.modules[name]
        assert getattr(vesk_sdk.node, last) is module
        assert all(hasattr(module, n) for n in module.__all__)

    return Operation("import " + name, prepare=prepare, run=lambda: __import__(name),
                     check=check)

report([sweep(compat_operation(name)) for name in MODULES])
'''

NODES = r'''
import vesk_sdk
import vesk_sdk.node.facade as facade
from pydantic import BaseModel
from vesk_node import (ActionResponse, FieldContract, ObservationStep, PayloadContract,
                       RobotStep, ValueKind)

class Config(BaseModel):
    rate_hz: int = 10

def contract(*names):
    return PayloadContract(fields={n: FieldContract(kind=ValueKind.SCALAR) for n in names})

class Raw(facade._ControllerNodeBase):
    pass

STEP = ObservationStep.STEP_ID_FIELD
def answer(request):
    return ActionResponse(request.step_id, {"a": request.observation["x"]})
def answer_raw(payload):
    return ActionResponse(payload[STEP], {"a": payload["x"]})
def ignore(*args):
    return None

KEYWORDS = {
    facade.SensorNode: dict(config_type=Config, observation_contract=contract("x")),
    facade.CameraNode: dict(config_type=Config),
    facade.RobotStepNode: dict(config_type=Config, observation_contract=contract("x"),
                               action_contract=contract("a")),
    facade.RobotNode: dict(config_type=Config, observation_contract=contract("x"),
                           action_contract=contract("a"), action_handler=ignore,
                           command_handler=ignore),
    facade.PolicyNode: dict(config_type=Config, observation_contract=contract("x"),
                            action_contract=contract("a"), handler=answer,
                            command_handler=ignore),
    facade.TeleopNode: dict(config_type=Config, observation_contract=contract("x"),
                            action_contract=contract("a"), handler=answer,
                            command_handler=ignore),
    Raw: dict(config_type=Config,
              request_contract=ObservationStep.payload_contract(contract("x")),
              action_contract=contract("a"), handler=answer_raw, command_handler=ignore),
}
sensor, camera, robot_step, robot, policy, teleop, raw = (
    cls(**kwargs) for cls, kwargs in KEYWORDS.items())
observation, image, step = {"x": 1.5}, object(), RobotStep(7, {"x": 1.5}, {"a": 2.5})
request = {STEP: 7, "x": 1.5}
reply = {STEP: 7, "a": 1.5, "takeover_requested": False}

def built(cls):
    def check(node):
        assert type(node) is cls
        for port in {"action", "robot_command", "image", "robot_step", "sensor_observation",
                     "robot_observation", "action_command"} & set(vars(node)):
            assert getattr(node, port) is node.ports[port]
    return check

def published(payload, timestamp=123):
    def check(message):
        assert message.payload == payload and message.timestamp_ns == timestamp
    return check

def equal(expected):
    def check(result):
        assert result == expected, result
    return check

def wrong_reply(request):
    return ActionResponse(8, {"a": 0.0})

def takeover(request):
    return ActionResponse(7, {"a": 0.0}, takeover_requested=True)

ops = [Operation("build " + cls.__name__, run=lambda cls=cls: cls(**KEYWORDS[cls]),
                 check=built(cls)) for cls in KEYWORDS]
ops += [
    Operation("SensorNode.publish_observation",
              run=lambda: sensor.publish_observation(observation, timestamp_ns=123),
              check=published(observation)),
    Operation("RobotNode.publish_observation, from pairs",
              run=lambda: robot.publish_observation([("x", 2.5)], timestamp_ns=123),
              check=published({"x": 2.5})),
    Operation("CameraNode.publish", run=lambda: camera.publish(image, timestamp_ns=123),
              check=published({"image": image})),
    Operation("RobotStepNode.publish", run=lambda: robot_step.publish(step, timestamp_ns=123),
              check=published(step.to_payload())),
]
for label, node in [("PolicyNode", policy), ("TeleopNode", teleop), ("raw controller", raw)]:
    ops.append(Operation(label + "._handle_action",
                         run=lambda node=node: node._handle_action(request), check=equal(reply)))
for label, node in [("RobotNode", robot), ("PolicyNode", policy), ("TeleopNode", teleop)]:
    ops.append(Operation(label + "._handle_robot_command",
                         run=lambda node=node: node._handle_robot_command({"command": "home"}),
                         check=equal({})))

mismatched = facade.PolicyNode(**{**KEYWORDS[facade.PolicyNode], "handler": wrong_reply})
refused = facade.PolicyNode(**{**KEYWORDS[facade.PolicyNode], "handler": takeover})
ops += [
    Operation("step id mismatch", run=lambda: mismatched._handle_action(request),
              expected=(ValueError, "expected 7, received 8")),
    Operation("takeover refusal", run=lambda: refused._handle_action(request),
              expected=(ValueError, "cannot request teleop takeover")),
    # The worker is this operation's alone, so the global can stay deleted there.
    Operation("missing global", prepare=lambda: vars(facade).pop("CAMERA_IMAGE_FIELD", None),
              run=lambda: camera.publish(image, timestamp_ns=1),
              expected=(NameError, "'CAMERA_IMAGE_FIELD' is not")),
    Operation("too many positional", run=lambda: sensor.publish_observation(observation, 1),
              expected=(TypeError, "takes 2 positional arguments but 3 were given")),
    Operation("missing keywords", run=lambda: facade.RobotNode(config_type=Config),
              expected=(TypeError, "missing 4 required keyword-only arguments")),
    Operation("unknown keyword", run=lambda: sensor.publish_observation(observation, timestamp=1),
              expected=(TypeError, "unexpected keyword argument 'timestamp'")),
    Operation("repeated value", run=lambda: camera.publish(image, image=image, timestamp_ns=1),
              expected=(TypeError, "multiple values for argument 'image'")),
]
report([sweep(op) for op in ops])
'''

INTERPRETER_CHECK = r'''
import _testcapi, ctypes, json, os, sys, tempfile
keys = [f"key{i}" for i in range(40)]
crash_stack = None
if os.environ.get("VESK_CRASH_STACK_LIBRARY"):
    crash_stack = ctypes.CDLL(os.environ["VESK_CRASH_STACK_LIBRARY"])
    crash_stack.crash_stack_install()
stack_file = os.path.join(tempfile.mkdtemp(), "stack")

def fill():
    d = {}
    for k in keys:
        d.setdefault(k, 1)
    return dict(d)

stacks = []
for n in range(40):
    stack_fd = os.open(stack_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    pid = os.fork()
    if pid == 0:
        if crash_stack is not None:
            crash_stack.crash_stack_to(stack_fd)
        _testcapi.set_nomemory(n, n + 1)
        try:
            try:
                fill()
            finally:
                _testcapi.remove_mem_hooks()
        except BaseException:
            pass
        fill()
        os._exit(0)
    os.close(stack_fd)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        with open(stack_file) as stack:
            stacks.append(stack.read())
print(json.dumps(stacks))
'''

SCENARIOS = {
    "first import": FIRST_IMPORT,
    "import again": IMPORT_AGAIN,
    "compatibility modules": COMPAT,
    "nodes": NODES,
}


CRASH_STACK_SOURCE = r"""
#include <execinfo.h>
#include <signal.h>
#include <string.h>

/* On a fatal signal, writes the C stack of the crashing thread to the file descriptor given by
   crash_stack_to(), then hands the signal on to the handler that was there before. */
static int stack_fd = -1;
static struct sigaction previous[NSIG];
static const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

static void on_fatal_signal(int signal_number) {
  if (stack_fd >= 0) {
    void *frames[256];
    int count = backtrace(frames, 256);
    backtrace_symbols_fd(frames, count, stack_fd);
    stack_fd = -1;
  }
  sigaction(signal_number, &previous[signal_number], NULL);
  raise(signal_number);
}

void crash_stack_install(void) {
  void *frame;
  backtrace(&frame, 1); /* loads the unwinder now rather than in the handler */
  for (size_t i = 0; i < sizeof fatal_signals / sizeof fatal_signals[0]; ++i) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(fatal_signals[i], &action, &previous[fatal_signals[i]]);
  }
}

void crash_stack_to(int fd) { stack_fd = fd; }
"""


@pytest.fixture(scope="module")
def crash_stack_library(tmp_path_factory):
    """The fatal-signal handler above as a shared library, or None where it cannot be built."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    directory = tmp_path_factory.mktemp("crash-stack")
    source, library = directory / "crash_stack.c", directory / "crash_stack.so"
    source.write_text(CRASH_STACK_SOURCE)
    built = subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)],
                           capture_output=True)
    return str(library) if built.returncode == 0 else None


def crash_site(stack: str) -> tuple[str, ...]:
    """Where a crash happened: the two innermost frames of its C stack below the signal handler
    (module and offset, which do not change from one process to the next); () when unknown."""
    frames = [line.split("[")[0].strip() for line in stack.splitlines()
              if line.strip() and "crash_stack.so" not in line]
    return tuple(frames[1:3])  # frames[0] is the C library's return from the handler


@pytest.fixture(scope="module")
def interpreter_crash_sites(crash_stack_library):
    """Where a failed allocation alone crashes this interpreter (plain dicts, no kit): the
    crash sites, or None when it crashes but the sites are not known; empty when it does not."""
    env = {"PYTHONFAULTHANDLER": ""}
    if crash_stack_library:
        env["VESK_CRASH_STACK_LIBRARY"] = crash_stack_library
    result = run_python(INTERPRETER_CHECK, env=env)
    stacks = json.loads(result.stdout.strip().splitlines()[-1])
    sites = {crash_site(stack) for stack in stacks}
    return None if () in sites else sites


def kit_function_names():
    import inspect

    import vesk_sdk.node.facade as facade

    names = {"PolicyNode.__init__.<locals>.<lambda>", "TeleopNode.__init__.<locals>.<lambda>"}
    for value in vars(facade).values():
        if inspect.isclass(value) and value.__module__ == facade.__name__:
            names.update(f.__qualname__ for f in vars(value).values() if callable(f))
    return sorted(names)


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_failed_allocations(scenario, interpreter_crash_sites, crash_stack_library):
    code = DRIVER + f"\nMODULES = {list(COMPAT_MODULES)!r}\n" + SCENARIOS[scenario]
    env = {"VESK_KIT_FUNCTIONS": json.dumps(kit_function_names()), "PYTHONFAULTHANDLER": "1"}
    if crash_stack_library:
        env["VESK_CRASH_STACK_LIBRARY"] = crash_stack_library
    child = run_python(code, check=False, timeout=600, env=env)
    lines = [line for line in child.stdout.splitlines() if line.startswith("@@result@@ ")]
    assert child.returncode == 0 and lines, (
        f"the child failed ({child.returncode}):\n{child.stdout[-3000:]}\n{child.stderr[-6000:]}")
    results = json.loads(lines[-1][len("@@result@@ "):])
    failures = []
    for result in results:
        name = result["operation"]
        if result["completes at"] is None:
            failures.append(f"{name}: never ran through without a failure")
        for n, detail in result["problems"]:
            failures.append(f"{name}: allocation {n} failed:\n{detail}")
        for n, how, stack in result["crashes"]:
            text = f"{name}: the process crashed ({how}) when allocation {n} failed"
            # Excused only when it happened right where the interpreter crashes on its own,
            # inside the interpreter's code, whoever called that code.
            if interpreter_crash_sites and crash_site(stack) in interpreter_crash_sites:
                warnings.warn(f"{text}, where the interpreter crashes on its own too")
            else:
                failures.append(f"{text}; its C stack:\n{stack or '(not recorded)'}")
    assert not failures, "\n\n".join(failures[:12]) + "\n\n" + child.stderr[-4000:]
