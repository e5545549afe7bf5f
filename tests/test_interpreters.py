"""One interpreter per process: the kit serves the main interpreter that first imports it.

Every other interpreter gets a clean ImportError, never a crash and never a half-working kit:
subinterpreters of each kind the interpreter offers, whether they try before or after the main
interpreter, and an embedding program's interpreter initialised again after a finalization.
The main interpreter's kit keeps working whatever the others tried.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sysconfig
import textwrap
from pathlib import Path

import pytest

from support import run_python

# The child runs each kind of subinterpreter the interpreter has; each one imports the kit and
# reports what it got through a file.
SUBINTERPRETERS = r'''
import importlib, json, tempfile

REPORT = tempfile.mktemp()
SUBINTERPRETER_CODE = f"""
import json
try:
    import vesk_sdk.node
    outcome = "imported"
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
with open({REPORT!r}, "a") as report:
    report.write(json.dumps(outcome) + "\\n")
"""


def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def legacy():
    optional("_testcapi").run_in_subinterp(SUBINTERPRETER_CODE)


def isolated():
    module = optional("_interpreters") or optional("_xxsubinterpreters")
    interpreter = module.create()
    try:
        module.run_string(interpreter, SUBINTERPRETER_CODE)
    finally:
        module.destroy(interpreter)


KINDS = {"legacy": legacy if optional("_testcapi") else None,
         "isolated": isolated if optional("_interpreters") or optional("_xxsubinterpreters")
         else None}


def try_subinterpreters():
    outcomes = {}
    for kind, run in KINDS.items():
        if run is None:
            continue
        open(REPORT, "w").close()
        run()
        with open(REPORT) as report:
            outcomes[kind] = [json.loads(line) for line in report]
    return outcomes


def kit_works():
    from pydantic import BaseModel
    from vesk_node import FieldContract, PayloadContract, ValueKind
    import vesk_sdk

    class Config(BaseModel):
        pass

    contract = PayloadContract(fields={"x": FieldContract(kind=ValueKind.SCALAR)})
    node = vesk_sdk.SensorNode(config_type=Config, observation_contract=contract)
    return node.publish_observation({"x": 1}, timestamp_ns=5).payload == {"x": 1}
'''

ORDERS = {
    "after the main interpreter": '''
        import vesk_sdk
        outcomes = try_subinterpreters()
        emit([outcomes, kit_works()])
    ''',
    "before the main interpreter": '''
        outcomes = try_subinterpreters()
        emit([outcomes, kit_works()])
    ''',
}


@pytest.mark.parametrize("order", ORDERS)
def test_subinterpreters_get_a_clean_import_error(order):
    child = run_python(SUBINTERPRETERS + textwrap.dedent(ORDERS[order]))
    outcomes, main_works = child.value
    assert outcomes, "no kind of subinterpreter to try"
    for kind, results in outcomes.items():
        assert len(results) == 1, (kind, results)
        (error_type, message), = results
        assert error_type == "ImportError" and "subinterpreter" in message, (kind, message)
    assert main_works


EMBEDDING_PROGRAM = r'''
#include <Python.h>
#include <stdio.h>

/* Each round initialises the interpreter, imports the kit and finalizes. */
static const char *round_code =
    "try:\n"
    "    import vesk_sdk\n"
    "    from vesk_sdk.node.facade import SensorNode\n"
    "    result = 'working kit' if len(vesk_sdk.__all__) == 62 else 'broken kit'\n"
    "except ImportError as error:\n"
    "    result = 'ImportError: %s' % error\n"
    "print(result, flush=True)\n";

int main(void) {
  for (int round = 1; round <= 2; ++round) {
    Py_Initialize();
    if (PyRun_SimpleString(round_code) != 0) {
      fprintf(stderr, "round %d raised\n", round);
      return 2;
    }
    if (Py_FinalizeEx() < 0) {
      fprintf(stderr, "round %d: finalization failed\n", round);
      return 3;
    }
  }
  return 0;
}
'''


def compile_embedding_program(directory: Path) -> Path:
    """The program above, built against the running interpreter; skips when that cannot be."""
    config = sysconfig.get_config_vars()
    compiler = shutil.which((config.get("CC") or "cc").split()[0]) or shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler")
    library_dir, static_dir = config.get("LIBDIR") or "", config.get("LIBPL") or ""
    shared = bool(config.get("Py_ENABLE_SHARED"))
    if shared:
        library = Path(library_dir, config["LDLIBRARY"])
        link = [f"-L{library_dir}", f"-lpython{config['LDVERSION']}",
                f"-Wl,-rpath,{library_dir}"]
    else:
        library = Path(static_dir, config["LIBRARY"])
        # Every symbol of the static library stays, for the extensions it loads.
        link = ["-Wl,--whole-archive", str(library), "-Wl,--no-whole-archive",
                *config.get("LINKFORSHARED", "").split()]
    if not library.exists():
        pytest.skip(f"no interpreter library to link: {library}")
    source = directory / "embedding.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = directory / "embedding"
    paths = sysconfig.get_paths()
    command = [compiler, "-o", str(program), str(source), f"-I{paths['include']}",
               f"-I{paths['platinclude']}", *link, *config.get("LIBS", "").split(),
               *config.get("SYSLIBS", "").split()]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip(f"the embedding program does not build here:\n{built.stderr[-2000:]}")
    return program


def test_embedding_program_that_initialises_twice(tmp_path):
    program = compile_embedding_program(tmp_path)
    paths = sysconfig.get_paths()
    env = dict(os.environ)
    # The rounds find the kit and its runtime where this interpreter does.
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(
        [*env.get("PYTHONPATH", "").split(os.pathsep), paths["purelib"], paths["platlib"]]))
    env.pop("PYTHONHOME", None)
    done = subprocess.run([str(program)], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"the program failed ({done.returncode}):\n{done.stderr[-4000:]}"
    first, second = done.stdout.splitlines()
    assert first == "working kit"
    assert second.startswith("ImportError: ") and "finalized" in second, second
