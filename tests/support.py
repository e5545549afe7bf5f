"""Helpers for tests that need a fresh interpreter or an altered node runtime.

Import state is per process, so every test that imports, fails or reloads a module of the
kit runs its code in a child interpreter started by :func:`run_python`. The child code can
use a few helpers defined before it runs (see ``CHILD_PRELUDE``): ``emit`` to hand a JSON
value back, ``catch`` and ``describe`` to capture an exception, ``loaded`` to list loaded
modules, ``added_finders`` for finders that were not in ``sys.meta_path`` at start,
``spy_imports`` to record the kit's calls of ``builtins.__import__``, and ``repair`` to undo
the edits of a :class:`RuntimeVariant`.
"""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from dataclasses import dataclass
from pathlib import Path

RUNTIME = "vesk_node"
KIT = "vesk_sdk"
_MARK = "@@child-value@@ "
_VARIANT_ENV = "VESK_TEST_VARIANT_MANIFEST"

CHILD_PRELUDE = f'''
import builtins, importlib, json, os, shutil, sys

_MARK = {_MARK!r}
_START_META_PATH = list(sys.meta_path)


def emit(value):
    sys.stdout.write(_MARK + json.dumps(value) + "\\n")
    sys.stdout.flush()


def catch(action):
    """The exception that ``action()`` raises, or None."""
    try:
        action()
    except BaseException as exc:  # noqa: BLE001 - handed back to the test
        return exc
    return None


def describe(exc):
    """A JSON-ready description of an exception (None for None)."""
    if exc is None:
        return None
    info = {{"type": type(exc).__name__, "message": str(exc)}}
    if isinstance(exc, ImportError):
        info["name"] = exc.name
        info["path"] = exc.path
        info["name_from"] = getattr(exc, "name_from", "<absent>")
    return info


def import_error(statement):
    """Describe the error that running an import statement raises (None if it succeeds)."""
    return describe(catch(lambda: exec(statement, {{}})))


def loaded(prefix={KIT!r}):
    return sorted(m for m in sys.modules if m == prefix or m.startswith(prefix + "."))


def added_finders():
    """Entries of sys.meta_path that were not there when the child started, with positions."""
    return [
        (index, finder)
        for index, finder in enumerate(sys.meta_path)
        if not any(finder is old for old in _START_META_PATH)
    ]


seen_namespaces = {{}}


def spy_imports(prefix={KIT!r}):
    """Record every call of builtins.__import__ made from a module named ``prefix`` or below.

    Returns the list that receives one JSON-ready record per call, made when the call starts;
    the importing module's namespace is kept in ``seen_namespaces`` by module name.
    """
    calls = []
    real_import = builtins.__import__

    def spy(name, globals=None, locals=None, fromlist=(), level=0):
        owner = (globals or {{}}).get("__name__", "")
        if owner == prefix or owner.startswith(prefix + "."):
            module = sys.modules.get(owner)
            seen_namespaces.setdefault(owner, globals)
            calls.append({{
                "owner": owner,
                "name": name,
                "globals is namespace": module is not None and vars(module) is globals,
                "locals": repr(locals),
                "fromlist": list(fromlist) if type(fromlist) is tuple else repr(fromlist),
                "level": level,
            }})
        return real_import(name, globals, locals, fromlist, level)

    builtins.__import__ = spy
    return calls


def repair():
    """Undo every edit of the runtime variant and forget its loaded modules."""
    with open(os.environ[{_VARIANT_ENV!r}]) as handle:
        manifest = json.load(handle)
    for change in reversed(manifest["changes"]):
        target = change["target"]
        if os.path.isdir(target):
            shutil.rmtree(target)
        elif os.path.exists(target):
            os.remove(target)
        saved = change["saved"]
        if saved is not None:
            (shutil.copytree if os.path.isdir(saved) else shutil.copy2)(saved, target)
    importlib.invalidate_caches()
    for name in [m for m in sys.modules if m == {RUNTIME!r} or m.startswith({RUNTIME!r} + ".")]:
        del sys.modules[name]
'''


# The kit's module tree: the two packages, then every module in table order.
PACKAGES = ("vesk_sdk", "vesk_sdk.node")
COMPAT_MODULES = tuple(
    f"vesk_sdk.node.{last}"
    for last in (
        "codec", "contract", "control", "control_step", "execution", "lifecycle", "message",
        "node", "port", "routing", "runtime", "testing", "transport", "zenoh", "zenoh_control",
    )
)
FACADE = "vesk_sdk.node.facade"
KIT_MODULES = (*PACKAGES, *sorted((*COMPAT_MODULES, FACADE)))

# Names that vesk_sdk.node takes from the root of the node runtime, in binding order.
ROOT_NAMES = (
    "REGISTRATION_KEY_PREFIX", "ActionResponse", "AudioValue", "CallbackInputPort",
    "CommunicationPattern", "ControlStep", "EmptyConfig", "Fault", "FieldContract", "ImageValue",
    "InputCallback", "InvalidLifecycleTransitionError", "LifecycleState", "MediaBuffer",
    "Message", "Node", "NodeConfigurationError", "NodeConnectionConfig", "NodeDescription",
    "NodeOperationError", "NodeRuntime", "NodeRuntimeError", "NodeStatus", "ObservationStep",
    "OverflowPolicy", "PayloadContract", "PayloadValidationError", "PeriodicExecution",
    "PeriodicExecutionStopTimeoutError", "PolledInputPort", "PortContract", "PortDirection",
    "PortError", "PortNotBoundError", "ReceivedMessage", "RequestClientPort", "RequestHandler",
    "RequestServerPort", "RobotCommand", "RobotStep", "StreamOutputPort", "TeleopRequest",
    "TensorValue", "TransportMode", "ValueKind", "data_key", "node_key_prefix",
)
# The facade module's export list, which vesk_sdk.node binds after ROOT_NAMES.
FACADE_EXPORTS = (
    "CAMERA_IMAGE_FIELD", "CAMERA_IMAGE_PORT", "CONTROLLER_ACTION_PORT",
    "ROBOT_ACTION_COMMAND_PORT", "ROBOT_COMMAND_PORT", "ROBOT_OBSERVATION_PORT",
    "ROBOT_STEP_PORT", "SENSOR_OBSERVATION_PORT", "ActionCommandHandler", "CameraNode",
    "PolicyHandler", "PolicyNode", "RobotCommandHandler", "RobotNode", "RobotStepNode",
    "SensorNode", "TeleopHandler", "TeleopNode",
)
# The export list of vesk_sdk.node: ROOT_NAMES and FACADE_EXPORTS in export-list order.
NODE_EXPORTS = (
    "CAMERA_IMAGE_FIELD", "CAMERA_IMAGE_PORT", "CONTROLLER_ACTION_PORT", "REGISTRATION_KEY_PREFIX",
    "ROBOT_ACTION_COMMAND_PORT", "ROBOT_COMMAND_PORT", "ROBOT_OBSERVATION_PORT",
    "ROBOT_STEP_PORT", "SENSOR_OBSERVATION_PORT", "ActionCommandHandler", "ActionResponse",
    "AudioValue", "CallbackInputPort", "CameraNode", "CommunicationPattern", "ControlStep",
    "EmptyConfig", "Fault", "FieldContract", "ImageValue", "InputCallback",
    "InvalidLifecycleTransitionError", "LifecycleState", "MediaBuffer", "Message", "Node",
    "NodeConfigurationError", "NodeConnectionConfig", "NodeDescription", "NodeOperationError",
    "NodeRuntime", "NodeRuntimeError", "NodeStatus", "ObservationStep", "OverflowPolicy",
    "PayloadContract", "PayloadValidationError", "PeriodicExecution",
    "PeriodicExecutionStopTimeoutError", "PolicyHandler", "PolicyNode", "PolledInputPort",
    "PortContract", "PortDirection", "PortError", "PortNotBoundError", "ReceivedMessage",
    "RequestClientPort", "RequestHandler", "RequestServerPort", "RobotCommand",
    "RobotCommandHandler", "RobotNode", "RobotStep", "RobotStepNode", "SensorNode",
    "StreamOutputPort", "TeleopHandler", "TeleopNode", "TeleopRequest", "TensorValue",
    "TransportMode", "ValueKind", "data_key", "node_key_prefix",
)
# The import list and export list of vesk_sdk: NODE_EXPORTS less three routing names.
KIT_EXPORTS = tuple(
    name for name in NODE_EXPORTS
    if name not in ("REGISTRATION_KEY_PREFIX", "data_key", "node_key_prefix")
)
# The facade module's source imports, in order: (source, import list).
FACADE_IMPORTS = (
    ("__future__", ("annotations",)),
    ("collections.abc", ("Callable", "Mapping")),
    ("typing", ("Generic", "TypeVar")),
    ("vesk_node", (
        "ActionResponse", "CallbackInputPort", "FieldContract", "ImageValue", "Node",
        "ObservationStep", "OverflowPolicy", "PayloadContract", "ReceivedMessage",
        "RequestServerPort", "RobotCommand", "RobotStep", "StreamOutputPort", "TeleopRequest",
        "ValueKind",
    )),
    ("vesk_node.message", ("Message", "Payload", "Value")),
    ("pydantic", ("BaseModel",)),
)
# Attributes that the module tree and the import system give a module of the kit.
MODULE_ATTRIBUTES = frozenset(
    {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__"}
)
PACKAGE_ATTRIBUTES = MODULE_ATTRIBUTES | {"__path__"}


@dataclass
class ChildResult:
    returncode: int
    stdout: str
    stderr: str

    @property
    def values(self) -> list:
        """Every value the child handed back with ``emit``, in order."""
        return [
            json.loads(line[len(_MARK):])
            for line in self.stdout.splitlines()
            if line.startswith(_MARK)
        ]

    @property
    def value(self):
        """The one value the child handed back."""
        values = self.values
        assert len(values) == 1, f"child emitted {len(values)} values\n{self.stdout}{self.stderr}"
        return values[0]

    @property
    def error_line(self) -> str:
        """The last line of the child's standard error (an uncaught exception's summary)."""
        lines = self.stderr.strip().splitlines()
        return lines[-1] if lines else ""


def run_python(
    code: str,
    *,
    path: list[str] | tuple[str, ...] = (),
    env: dict[str, str] | None = None,
    site_dir: str | Path | None = None,
    check: bool = True,
    timeout: float = 120,
) -> ChildResult:
    """Run ``code`` in a fresh interpreter with ``path`` ahead of PYTHONPATH.

    With ``site_dir`` the child starts without the site module (``-S``) and that directory
    stands in for site-packages, behind every PYTHONPATH entry; its meta path is then the
    interpreter's default. ``check`` makes a child that exits with an error fail the test.
    """
    child_env = dict(os.environ)
    child_env.update(env or {})
    inherited = [p for p in child_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    stand_in_site = [] if site_dir is None else [str(site_dir)]
    child_env["PYTHONPATH"] = os.pathsep.join([*map(str, path), *inherited, *stand_in_site])
    child_env["PYTHONDONTWRITEBYTECODE"] = "1"
    child_env["PYTHONSAFEPATH"] = "1"
    argv = [sys.executable, *([] if site_dir is None else ["-S"]), "-c",
            CHILD_PRELUDE + "\n" + textwrap.dedent(code)]
    done = subprocess.run(argv, env=child_env, capture_output=True, text=True, timeout=timeout)
    result = ChildResult(done.returncode, done.stdout, done.stderr)
    if check:
        assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stderr}"
    return result


def installed_runtime_dir() -> Path:
    """Directory of the node runtime package that the tests run against."""
    spec = importlib.util.find_spec(RUNTIME)
    if spec is not None and spec.submodule_search_locations:
        return Path(list(spec.submodule_search_locations)[0])
    return Path(__file__).resolve().parents[1] / "standin" / RUNTIME


def build_site_without_runtime(directory: Path) -> Path:
    """A directory that mirrors site-packages (symbolic links) without the node runtime.

    Children started with it as ``site_dir`` use it in place of site-packages, so that the kit,
    pydantic and the rest are importable while ``vesk_node`` is only what a variant offers.
    """
    directory.mkdir(parents=True, exist_ok=True)
    paths = sysconfig.get_paths()
    for site_dir in dict.fromkeys([paths["purelib"], paths["platlib"]]):
        for entry in Path(site_dir).iterdir():
            if entry.name.startswith(RUNTIME) or entry.name == "__pycache__":
                continue
            link = directory / entry.name
            if not link.exists():
                link.symlink_to(entry)
    return directory


class RuntimeVariant:
    """A copy of the node runtime with small edits, for children that see only this copy.

    Modules are named by their dotted names (``vesk_node.message``). Every edit keeps the
    original so that ``repair()`` in the child can restore it.
    """

    def __init__(self, base: Path, site_dir: Path):
        self.root = base / "runtime"
        self._originals = base / "originals"
        self._manifest_path = base / "variant.json"
        self._changes: list[dict] = []
        self._saved: set[Path] = set()
        self.site_dir = site_dir
        shutil.copytree(installed_runtime_dir(), self.root / RUNTIME,
                        ignore=shutil.ignore_patterns("__pycache__"))
        self._write_manifest()

    @property
    def path(self) -> list[str]:
        """Directories to put ahead of PYTHONPATH: the variant's copy of the runtime."""
        return [str(self.root)]

    def source(self, module: str) -> Path:
        """The file that holds the body of ``module``."""
        target = self.root.joinpath(*module.split("."))
        return target / "__init__.py" if target.is_dir() else target.with_suffix(".py")

    def read(self, module: str) -> str:
        return self.source(module).read_text()

    # Edits -------------------------------------------------------------------------------

    def append(self, module: str, code: str) -> None:
        """Add statements at the end of the body of ``module``."""
        file = self._keep(self.source(module))
        file.write_text(file.read_text() + "\n" + textwrap.dedent(code) + "\n")

    def prepend(self, module: str, code: str) -> None:
        """Add statements at the start of the body of ``module`` (one without a future import)."""
        file = self._keep(self.source(module))
        file.write_text(textwrap.dedent(code) + "\n" + file.read_text())

    def remove_names(self, module: str, *names: str) -> None:
        """Make ``module`` lack ``names`` once the runtime's root package has loaded.

        A module that the root package imports loses the names at the end of the root's
        body (its siblings may import them first); any other module at the end of its own.
        """
        root_body = self.read(RUNTIME)
        if module != RUNTIME and f"from {module} import" in root_body:
            self.append(RUNTIME, f"""
                import sys as _variant_sys
                for _variant_name in {names!r}:
                    delattr(_variant_sys.modules[{module!r}], _variant_name)
                del _variant_sys, _variant_name
            """)
        else:
            self.append(module, "".join(f"del {name}\n" for name in names))

    def fail_on_import(self, module: str, error: str = "RuntimeError('broken on purpose')") -> None:
        """Make the body of ``module`` raise at its end.

        The exception object is kept as ``sys.variant_error``, so the child can check that
        the very object passes out of an import.
        """
        self.append(module, f"""
            import sys as _variant_sys
            _variant_sys.variant_error = {error}
            raise _variant_sys.variant_error
        """)

    def add_module(self, module: str, code: str = "") -> None:
        """Create a new module file."""
        file = self.root.joinpath(*module.split(".")).with_suffix(".py")
        self._changes.append({"target": str(file), "saved": None})
        file.write_text(textwrap.dedent(code))
        self._write_manifest()

    def delete(self, module: str) -> None:
        """Remove a module (or a whole package) from the variant."""
        target = self.root.joinpath(*module.split("."))
        if not target.is_dir():
            target = target.with_suffix(".py")
        self._keep(target)
        shutil.rmtree(target) if target.is_dir() else target.unlink()

    # Running -----------------------------------------------------------------------------

    def run(self, code: str, **kwargs) -> ChildResult:
        """Run ``code`` in a fresh interpreter that sees this variant as ``vesk_node``."""
        env = {**kwargs.pop("env", {}), _VARIANT_ENV: str(self._manifest_path)}
        return run_python(code, path=[*kwargs.pop("path", ()), *self.path], env=env,
                          site_dir=self.site_dir, **kwargs)

    def _keep(self, target: Path) -> Path:
        if target not in self._saved:
            saved = self._originals / target.relative_to(self.root)
            saved.parent.mkdir(parents=True, exist_ok=True)
            (shutil.copytree if target.is_dir() else shutil.copy2)(target, saved)
            self._changes.append({"target": str(target), "saved": str(saved)})
            self._saved.add(target)
            self._write_manifest()
        return target

    def _write_manifest(self) -> None:
        self._manifest_path.write_text(json.dumps({"changes": self._changes}))
