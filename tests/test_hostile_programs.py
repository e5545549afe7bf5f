"""Hostile but legal programs: finalizers, keys and file names that a careless native function
would trip over.

On 3.11 every allocation of a tracked object may run a collection, and with it the finalizers
of any garbage; the children below set the threshold to 1 and keep a finalizer armed, so that
code runs at nearly every allocation the kit makes. On later versions collections wait for the
eval loop, and the same programs must simply give the same results. Each case runs in a fresh
interpreter; a crash, a sanitizer report or a wrong result fails it.
"""

from __future__ import annotations

import os
import shutil
import sys
import textwrap
from pathlib import Path

import pytest

from support import run_python

# Shared by the children: node keywords and a finalizer that re-arms itself.
PRELUDE = r'''
import gc, inspect, itertools, sys

from pydantic import BaseModel
from vesk_node import FieldContract, PayloadContract, ValueKind


class Config(BaseModel):
    pass


def node_keywords():
    contract = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})
    return dict(config_type=Config, observation_contract=contract, action_contract=contract,
                handler=print, command_handler=print)


FACADE = "vesk_sdk.node.facade"
serial = itertools.count()
armed = False


class Rearming:
    """Cyclic garbage whose finalizer runs ``action`` and leaves garbage like itself behind."""

    __slots__ = ("cycle", "action")

    def __init__(self, action):
        # Nothing allocated here: a collection now would age this object out of the youngest
        # generation, which the collections at allocations look at.
        self.cycle = self
        self.action = action

    def __del__(self):
        if armed:
            self.action()
            Rearming(self.action)


def while_collecting(action, operation):
    """``operation()`` with ``action()`` run by (nearly) every collection meanwhile."""
    global armed
    armed = True
    threshold = gc.get_threshold()
    # Emptied free lists make the kit's dicts and tuples new tracked objects, whose allocation
    # collects; with no garbage left, nothing refills them.
    gc.collect()
    held = [({}, (i, i)) for i in range(500)]
    gc.collect()
    gc.set_threshold(1)  # every second tracked allocation collects
    Rearming(action)
    try:
        return operation()
    finally:
        armed = False
        gc.set_threshold(*threshold)
        gc.collect()


def rebind_facade_names():
    """Gives the facade module fresh strings as __name__ and __file__, freeing the old ones."""
    module = sys.modules.get(FACADE)
    if module is not None:
        n = next(serial)
        module.__name__ = "".join([FACADE, "#", str(n)])
        module.__file__ = "".join(["/rebound/", str(n), "/facade.so"])
'''

# Whether a collection (and so a finalizer) can run inside an allocation of the kit's.
COLLECTS_AT_ALLOCATION = sys.version_info < (3, 12)

# Each case: the child's code after PRELUDE; it emits what the test compares with `expected`.
CASES = {
    "module names rebound while the kit imports": ('''
        while_collecting(rebind_facade_names, lambda: __import__("vesk_sdk"))
        fn = sys.modules[FACADE].SensorNode.__init__
        emit([fn.__module__.startswith(FACADE), type(fn.__code__.co_filename).__name__,
              str(inspect.signature(fn)).startswith("(self, *, config_type")])
    ''', [True, "str", True]),
    "module names rebound while a node makes its request adapter": ('''
        import vesk_sdk.node.facade as facade
        facade.__name__ = "".join([FACADE, "#start"])
        nodes = while_collecting(rebind_facade_names, lambda: [
            cls(**node_keywords()) for cls in (facade.PolicyNode, facade.TeleopNode)
            for _ in range(3)])
        emit(sorted({node._handler.__module__.partition("#")[0] for node in nodes}))
    ''', ["vesk_sdk.node.facade"]),
    "__annotations__ and __code__ read again while they are first built": ('''
        import vesk_sdk.node.facade as facade
        functions = [value for cls in vars(facade).values() if isinstance(cls, type)
                     and cls.__module__ == FACADE for value in vars(cls).values()
                     if callable(value)]
        results = []
        for attr in ("__annotations__", "__code__"):
            current, seen = None, []

            def read_again():
                rebind_facade_names()
                if current is not None:
                    seen.append((current, getattr(current, attr)))

            def read_each():
                global current
                values = []
                for fn in functions:
                    current = fn  # nothing allocated between this and the read
                    values.append(getattr(fn, attr))
                current = None
                return values

            first = dict(zip(functions, while_collecting(read_again, read_each)))
            results.append([bool(seen), all(first[fn] is value for fn, value in seen),
                            all(getattr(fn, attr) is first[fn] for fn in functions)])
        emit(results)
    ''', [[COLLECTS_AT_ALLOCATION, True, True]] * 2),
    "a __kwdefaults__ key whose __eq__ rebinds __kwdefaults__": ('''
        import vesk_sdk.node.facade as facade
        fn = facade.SensorNode.__init__

        class Key(str):
            """Looked at when on_start is looked up; throws away the dict it is in."""

            def __hash__(self):
                return hash("on_start")

            def __eq__(self, other):
                fn.__kwdefaults__ = {"on_configure": None}
                # Dicts that take the memory of the one thrown away, if it was freed.
                reuse.extend({"on_start": "from a freed dict", "n": n} for n in range(4))
                return False

        reuse = []

        def twin(self, *, config_type, observation_contract, on_configure, on_start, on_stop,
                 on_reset_fault, on_shutdown):
            pass

        twin.__qualname__ = fn.__qualname__
        twin.__kwdefaults__ = {"on_configure": None}

        def refusal(function):
            keywords = node_keywords()
            try:
                function(object(), config_type=Config,
                         observation_contract=keywords["observation_contract"])
            except TypeError as error:
                return str(error)

        fn.__kwdefaults__ = {"on_configure": None, Key("key"): 1}
        emit(refusal(fn) == refusal(twin))
    ''', True),
}


@pytest.mark.parametrize("case", CASES)
def test_hostile_program_runs_as_for_source_functions(case):
    code, expected = CASES[case]
    child = run_python(PRELUDE + textwrap.dedent(code))
    assert child.value == expected


def non_utf8_directory(base: Path) -> Path:
    """A directory whose name holds a byte that UTF-8 cannot decode (a surrogate in the str)."""
    directory = Path(os.fsdecode(os.fsencode(str(base)) + b"/kit-\xff-dir"))
    try:
        directory.mkdir()
    except (OSError, UnicodeError):
        pytest.skip("the file system refuses a name that is not UTF-8")
    return directory


def test_kit_installed_under_a_non_utf8_directory(tmp_path):
    """The kit's functions take their file name as the str it is, like source functions."""
    import _csv

    import vesk_sdk

    directory = non_utf8_directory(tmp_path)
    shutil.copy2(vesk_sdk.__file__, directory)
    # Twins: a source module, and an extension of the interpreter's that loads from there too.
    shutil.copy2(_csv.__file__, directory)
    (directory / "twin_module.py").write_text(
        "from __future__ import annotations\n"
        "def method(self, payload: Payload) -> Payload:\n    pass\n")
    child = run_python('''
        import inspect
        import twin_module
        try:
            import _csv
        except UnicodeError:
            emit("no extension loads from there")
            raise SystemExit
        import vesk_sdk, vesk_sdk.node.facade as facade
        fn = facade.RobotNode._handle_robot_command
        twin = twin_module.method
        emit({
            "loaded from there": [_csv.__file__.rpartition("/")[0],
                                  vesk_sdk.__file__.rpartition("/")[0]].count(
                                      twin_module.__file__.rpartition("/")[0]),
            "file": fn.__code__.co_filename == facade.__file__,
            "twin file": twin.__code__.co_filename == twin_module.__file__,
            "signature": str(inspect.signature(fn)) == str(inspect.signature(twin)),
        })
    ''', path=[str(directory)])
    if child.value == "no extension loads from there":
        pytest.skip("this interpreter loads no extension from a directory that is not UTF-8")
    assert child.value == {"loaded from there": 2, "file": True, "twin file": True,
                           "signature": True}


def test_file_name_is_fixed_when_the_function_is_made():
    """Rebinding __file__ later, even to a str UTF-8 cannot encode, changes no code object."""
    child = run_python(PRELUDE + textwrap.dedent('''
        import vesk_sdk.node.facade as facade
        original = facade.__file__
        facade.__file__ = "/no/such/\\udcff/facade.so"
        node = facade.PolicyNode(**node_keywords())
        functions = [facade.SensorNode.publish_observation, facade.TeleopNode.__init__,
                     node._handler]
        emit([[fn.__code__.co_filename == original, bool(str(inspect.signature(fn)))]
              for fn in functions])
    '''))
    assert child.value == [[True, True]] * 3
