"""The extension's entry, its module finder and the life of the eighteen modules."""

from __future__ import annotations

import importlib.machinery
import importlib.metadata
import shutil
import subprocess
import sys

import pytest

from support import (
    FACADE,
    FACADE_EXPORTS,
    FACADE_IMPORTS,
    KIT_EXPORTS,
    KIT_MODULES,
    PACKAGES,
    ROOT_NAMES,
    run_python,
)

HAS_NAME_FROM = sys.version_info >= (3, 12)


# --- the installed extension ----------------------------------------------------------------


def test_init_function_is_the_only_exported_symbol(kit_file):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    listing = subprocess.run([nm, "-D", "--defined-only", str(kit_file)],
                             capture_output=True, text=True, check=True).stdout
    assert {line.split()[-1] for line in listing.splitlines() if line.strip()} == {
        "PyInit_vesk_sdk"
    }


def test_kit_installs_as_one_extension_module_file(kit_file):
    site = kit_file.parent
    assert kit_file.name.startswith("vesk_sdk.")
    assert kit_file.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert not (site / "vesk_sdk").exists()
    assert not list(site.glob("vesk_sdk*.py"))
    files = importlib.metadata.files("vesk-sdk") or []
    installed = [str(f) for f in files if not f.parts[0].endswith(".dist-info")]
    assert installed == [kit_file.name]


def test_init_function_only_hands_over_a_definition(kit_file):
    # Called by hand before any import: a multi-phase definition, no module, no import.
    result = run_python(f"""
        import ctypes
        init = ctypes.PyDLL({str(kit_file)!r}).PyInit_vesk_sdk
        init.restype = ctypes.c_void_p
        before = set(sys.modules)
        address = init()
        definition = ctypes.cast(ctypes.c_void_p(address), ctypes.py_object).value
        emit([type(definition).__name__, sorted(set(sys.modules) - before), init() == address])
        del definition
        import vesk_sdk
    """).value
    assert result == ["moduledef", [], True]


# --- the eighteen modules -------------------------------------------------------------------


@pytest.fixture(scope="module")
def module_facts():
    return run_python(f"""
        import importlib
        facts = {{}}
        for name in {list(KIT_MODULES)!r}:
            module = importlib.import_module(name)
            spec = module.__spec__
            path = module.__dict__.get("__path__", "<absent>")
            facts[name] = {{
                "__name__": module.__name__,
                "__package__": module.__package__,
                "__path__": type(path).__name__ if path != "<absent>" else None,
                "path is spec locations": path is spec.submodule_search_locations,
                "spec.name": spec.name,
                "spec.parent": spec.parent,
                "spec locations": None if spec.submodule_search_locations is None
                                  else type(spec.submodule_search_locations).__name__,
                "__cached__": repr(module.__dict__.get("__cached__", "<absent>")),
                "has __file__": "__file__" in module.__dict__,
                "has __loader__": module.__dict__.get("__loader__") is not None,
                "registered": sys.modules[name] is module,
            }}
        emit(facts)
    """).value


@pytest.mark.parametrize("name", KIT_MODULES)
def test_module_attributes(module_facts, name):
    package = name in PACKAGES
    assert module_facts[name] == {
        "__name__": name,
        "__package__": name if package else "vesk_sdk.node",
        "__path__": "list" if package else None,
        "path is spec locations": package,
        "spec.name": name,
        "spec.parent": name if package else "vesk_sdk.node",
        "spec locations": "list" if package else None,
        "__cached__": "None",
        "has __file__": True,
        "has __loader__": True,
        "registered": True,
    }


def test_import_of_vesk_sdk_loads_the_packages_and_the_facade_only():
    result = run_python("""
        import vesk_sdk
        emit([loaded(),
              vesk_sdk.node is sys.modules["vesk_sdk.node"],
              vesk_sdk.node.facade is sys.modules["vesk_sdk.node.facade"]])
    """).value
    assert result == [["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade"], True, True]


# --- the module finder ----------------------------------------------------------------------

DEFAULT_META_PATH = ("[importlib.machinery.BuiltinImporter, importlib.machinery.FrozenImporter,"
                     " importlib.machinery.PathFinder]")


@pytest.mark.parametrize(
    "meta_path, position",
    [
        pytest.param(DEFAULT_META_PATH, 2, id="default-meta-path"),
        pytest.param(f"[Passive(), *{DEFAULT_META_PATH}]", 2, id="extra-finder-ahead"),
        pytest.param("[OneForAll()]", 1, id="short-meta-path-appends"),
    ],
)
def test_finder_is_installed_at_index_two(meta_path, position):
    new, kept, names = run_python(f"""
        import importlib.machinery

        class Passive:
            def find_spec(self, name, path=None, target=None):
                return None

        class OneForAll:  # the three default finders behind one entry
            def find_spec(self, name, path=None, target=None):
                for finder in {DEFAULT_META_PATH}:
                    spec = finder.find_spec(name, path, target)
                    if spec is not None:
                        return spec
                return None

        sys.meta_path[:] = {meta_path}
        before = list(sys.meta_path)
        import vesk_sdk
        after = list(sys.meta_path)
        new = [i for i, f in enumerate(after) if not any(f is b for b in before)]
        kept = [f for f in after if any(f is b for b in before)]
        emit([new, len(kept) == len(before) and all(a is b for a, b in zip(kept, before)),
              [getattr(f, "__name__", type(f).__name__) for f in after]])
    """).value
    assert new == [position]
    assert kept
    if meta_path == DEFAULT_META_PATH:
        assert names[3] == "PathFinder"


def test_finder_stays_single_across_reloads_and_fresh_imports():
    result = run_python("""
        import importlib
        import vesk_sdk
        [(index, finder)] = added_finders()
        first = vesk_sdk
        steps = {}
        import vesk_sdk.node.codec, vesk_sdk.node.zenoh
        importlib.reload(vesk_sdk.node.codec)
        steps["compat imports"] = added_finders() == [(index, finder)]
        importlib.reload(vesk_sdk)
        steps["reload"] = added_finders() == [(index, finder)]
        del sys.modules["vesk_sdk"]
        import vesk_sdk as again
        steps["fresh import"] = added_finders() == [(index, finder)]
        emit([steps, again is not first, again.Node is first.Node,
              again.__spec__.loader is sys.modules["vesk_sdk.node"].__spec__.loader,
              again.__path__ is again.__spec__.submodule_search_locations])
    """).value
    assert result == [{"reload": True, "fresh import": True, "compat imports": True},
                      True, True, True, True]


OUTSIDE_THE_TABLE = [
    "vesk_sdk.node.nope", "vesk_sdk.Node", "VESK_SDK", "vesk_sdk.codec", "vesk_sdk.facade",
    "vesk_sdk.node.Codec", "vesk_sdk.node.codec.x", "vesk_sdk.node.", "vesk_sdk.node.facade ",
    "vesk_sdkx", "vesk_node", "vesk_sdk.__main__", "vesk_sdk.node.__main__",
]


def test_finder_answers_exactly_the_table_names():
    answers = run_python(f"""
        import vesk_sdk
        [(index, finder)] = added_finders()
        answers = {{}}
        for name in {list(KIT_MODULES) + OUTSIDE_THE_TABLE!r}:
            spec = finder.find_spec(name, None, None)
            answers[name] = None if spec is None else [
                spec.name, spec.submodule_search_locations is not None,
                hasattr(spec.loader, "exec_module") and hasattr(spec.loader, "create_module")]
        emit(answers)
    """).value
    expected = {name: [name, name in PACKAGES, True] for name in KIT_MODULES}
    expected.update(dict.fromkeys(OUTSIDE_THE_TABLE))
    assert answers == expected


@pytest.mark.parametrize(
    "name, message",
    [
        *[(name, f"No module named {name!r}") for name in (
            "vesk_sdk.node.nope", "vesk_sdk.__main__", "vesk_sdk.node.__main__", "vesk_sdk.codec",
            "vesk_sdk.node.Codec")],
        ("vesk_sdk.node.facade.x",
         "No module named 'vesk_sdk.node.facade.x'; 'vesk_sdk.node.facade' is not a package"),
        ("vesk_sdk.node.codec.x",
         "No module named 'vesk_sdk.node.codec.x'; 'vesk_sdk.node.codec' is not a package"),
    ],
)
def test_names_outside_the_table_are_not_found(name, message):
    error = run_python(f"emit(import_error('import {name}'))").value
    assert error["type"] == "ModuleNotFoundError"
    assert error["message"] == message
    assert error["name"] == name


# --- when bodies run and what they import ---------------------------------------------------

def test_bodies_run_once_in_order_and_import_through_the_import_function():
    # A first import of a compatibility module starts the bodies of vesk_sdk, vesk_sdk.node,
    # the facade and the module, in this order; each source import goes through
    # builtins.__import__ with the body's namespace, no locals, the import list and level 0.
    first, again = run_python("""
        calls = spy_imports()
        import vesk_sdk.node.runtime
        first = list(calls)
        import vesk_sdk.node.runtime
        from vesk_sdk.node import runtime
        from vesk_sdk.node.runtime import *
        emit([first, calls[len(first):]])
    """).value

    def call(owner, source, names):
        return {"owner": owner, "name": source, "globals is namespace": True, "locals": "None",
                "fromlist": list(names), "level": 0}

    assert first == [
        call("vesk_sdk", "vesk_sdk.node", KIT_EXPORTS),
        call("vesk_sdk.node", "vesk_node", ROOT_NAMES),
        call("vesk_sdk.node", "vesk_sdk.node.facade", FACADE_EXPORTS),
        *[call(FACADE, source, names) for source, names in FACADE_IMPORTS],
        call("vesk_sdk.node.runtime", "vesk_node.runtime", ["NodeRuntime"]),
    ]
    assert again == []


LAZY_ATTRIBUTE = """
import vesk_node.runtime as runtime
expected = runtime.NodeRuntime
del runtime.NodeRuntime
def lazy(name):
    if name == "NodeRuntime":
        return expected
    raise AttributeError(name)
runtime.__getattr__ = lazy
"""
OTHER_SOURCE_OBJECT = """
import types
expected = object()
real_import = builtins.__import__
def other_source(name, globals=None, locals=None, fromlist=(), level=0):
    if name == "vesk_node.runtime":
        return types.SimpleNamespace(NodeRuntime=expected)
    return real_import(name, globals, locals, fromlist, level)
builtins.__import__ = other_source
"""


@pytest.mark.parametrize("setup", [pytest.param(LAZY_ATTRIBUTE, id="module-getattr"),
                                   pytest.param(OTHER_SOURCE_OBJECT, id="import-returns-other")])
def test_names_are_fetched_from_what_the_import_function_returns(setup):
    code = f"import vesk_sdk\n{setup}\nfrom vesk_sdk.node import runtime\n"
    assert run_python(code + "emit(runtime.NodeRuntime is expected)").value is True


@pytest.mark.parametrize(
    "name, probe", [("vesk_sdk", "Node"), ("vesk_sdk.node", "CameraNode"),
                    ("vesk_sdk.node.codec", "encode_message")])
def test_reload_runs_the_body_again_in_the_same_module(name, probe):
    result = run_python(f"""
        import importlib
        module = importlib.import_module({name!r})
        original = getattr(module, {probe!r})
        children = {{k: v for k, v in vars(module).items() if k in ("node", "facade")}}
        setattr(module, {probe!r}, None)
        module.added_by_test = 1
        del module.__all__
        again = importlib.reload(module)
        emit([again is module, sys.modules[{name!r}] is module,
              getattr(module, {probe!r}) is original, module.added_by_test,
              type(module.__all__).__name__, module.__name__, module.__package__,
              hasattr(module, "__path__")
              and module.__path__ is module.__spec__.submodule_search_locations,
              all(getattr(module, k) is v for k, v in children.items()), len(added_finders())])
    """).value
    package = name in PACKAGES
    assert result == [True, True, True, True, "tuple", name,
                      name if package else "vesk_sdk.node", package, True, 1]


# --- failing bodies -------------------------------------------------------------------------


def test_missing_runtime_fails_cleanly_and_a_later_import_succeeds(runtime_variant):
    runtime_variant.delete("vesk_node")
    first, second, after_repair = runtime_variant.run("""
        outcomes = []
        for attempt in range(3):
            if attempt == 2:
                repair()
            error = catch(lambda: __import__("vesk_sdk"))
            outcomes.append([describe(error), loaded(), [i for i, f in added_finders()]])
        emit(outcomes)
    """).value
    missing = {"type": "ModuleNotFoundError", "message": "No module named 'vesk_node'",
               "name": "vesk_node", "path": None,
               "name_from": None if HAS_NAME_FROM else "<absent>"}
    assert first == [missing, [], [2]]
    assert second == [missing, [], [2]]
    assert after_repair == [None, ["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade"], [2]]


@pytest.mark.parametrize(
    "failing, statement",
    [("vesk_node", "import vesk_sdk"), ("vesk_node", "import vesk_sdk.node.facade"),
     ("vesk_node.codec", "import vesk_sdk.node.codec")],
)
def test_body_exception_passes_out_as_the_very_object(runtime_variant, failing, statement):
    runtime_variant.fail_on_import(failing)
    attempts = runtime_variant.run(f"""
        attempts = []
        for attempt in range(2):  # the second import of vesk_sdk runs from the finder
            error = catch(lambda: exec({statement!r}, {{}}))
            attempts.append([error is sys.variant_error, error.__context__ is None,
                             error.__cause__ is None, loaded()])
            del sys.variant_error
        emit(attempts)
    """).value
    left = ["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade"] if failing != "vesk_node" else []
    assert attempts == [[True, True, True, left]] * 2


def test_failed_reload_of_vesk_sdk_passes_the_body_error_and_stays_loaded():
    # As for a module written in source: the reload's error is the body's own, the module stays
    # registered, and once the cause is gone a reload refills the same module object.
    result = run_python("""
        import importlib, sys
        import vesk_sdk
        node = vesk_sdk.node
        kept = node.Node
        del node.Node
        error = catch(lambda: importlib.reload(vesk_sdk))
        after_failure = [type(error).__name__, describe(error)["message"], error.__context__ is None,
                         sys.modules.get("vesk_sdk") is vesk_sdk, len(added_finders())]
        node.Node = kept
        again = importlib.reload(vesk_sdk)
        emit([after_failure, again is vesk_sdk, again.Node is kept, loaded()])
    """).value
    after_failure, same, rebound, modules = result
    assert after_failure[0] == "ImportError"
    assert after_failure[1].startswith("cannot import name 'Node' from 'vesk_sdk.node' ")
    assert after_failure[2:] == [True, True, 1]
    assert same and rebound
    assert modules == ["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade"]


# --- the from-import step -------------------------------------------------------------------

FROM_IMPORT_CASES = [
    pytest.param(lambda v: v.remove_names("vesk_node", "TeleopRequest"), "",
                 "import vesk_sdk", "from vesk_node import TeleopRequest",
                 "cannot import name 'TeleopRequest' from 'vesk_node' ({file})",
                 "vesk_node", id="root-package-lacks-name"),
    pytest.param(lambda v: v.remove_names("vesk_node.codec", "decode_message"), "",
                 "import vesk_sdk.node.codec", "from vesk_node.codec import decode_message",
                 "cannot import name 'decode_message' from 'vesk_node.codec' ({file})",
                 "vesk_node.codec", id="compat-source-lacks-name"),
    pytest.param(None, "del runtime.NodeRuntime, runtime.__file__",
                 "import vesk_sdk.node.runtime", "from vesk_node.runtime import NodeRuntime",
                 None, "vesk_node.runtime", id="source-without-file"),
    pytest.param(None, "del runtime.NodeRuntime, runtime.__name__",
                 "import vesk_sdk.node.runtime", "from vesk_node.runtime import NodeRuntime",
                 "cannot import name 'NodeRuntime' from '<unknown module name>' ({file})",
                 "vesk_node.runtime", id="source-without-name"),
]


@pytest.mark.parametrize("edit, setup, kit_statement, plain_statement, message, source",
                         FROM_IMPORT_CASES)
def test_missing_name_raises_the_interpreters_from_import_error(
        runtime_variant, edit, setup, kit_statement, plain_statement, message, source):
    if edit is not None:
        edit(runtime_variant)
    kit, plain = runtime_variant.run(f"""
        if {bool(setup)!r}:
            import vesk_sdk, vesk_node.runtime as runtime
            {setup}
        emit([import_error({kit_statement!r}), import_error({plain_statement!r})])
    """).value
    file = str(runtime_variant.source(source))
    missing = plain_statement.split()[-1]
    assert kit["type"] == "ImportError"
    assert kit["name"] == (None if "__name__" in setup else source)
    assert kit["name_from"] == (missing if HAS_NAME_FROM else "<absent>")
    if message is None:
        # Where the location comes from (the module's __file__, or its spec's origin as on
        # 3.14) is the running interpreter's choice: the kit's error is the plain statement's.
        assert kit == plain
        return
    assert kit["message"] == message.format(file=file)
    assert kit["path"] == file
    if plain["type"] != "SystemError":  # before 3.13 a module without __name__ upsets it
        assert kit == plain


def test_circular_import_of_the_runtime_meets_the_partly_initialised_module(runtime_variant):
    # The runtime imports the kit before binding anything; the kit finds it half-made.
    runtime_variant.prepend("vesk_node", """
        import sys
        try:
            import vesk_sdk
        except ImportError as error:
            sys.kit_error = error
        try:
            from vesk_node import REGISTRATION_KEY_PREFIX
        except ImportError as error:
            sys.plain_error = error
    """)
    kit, plain, left = runtime_variant.run("""
        import vesk_node
        emit([describe(sys.kit_error), describe(sys.plain_error), loaded()])
    """).value
    assert kit == plain
    assert "partially initialized module 'vesk_node'" in kit["message"]
    assert left == []


@pytest.mark.parametrize("case", ["submodule", "submodule-not-an-attribute", "failing-submodule"])
def test_name_offered_only_as_submodule_is_bound_to_it(runtime_variant, case):
    runtime_variant.remove_names("vesk_node", "data_key")
    runtime_variant.add_module("vesk_node.data_key", '"""data_key as a module."""\n')
    if case == "submodule-not-an-attribute":  # loaded, but the package holds no such name
        runtime_variant.append("vesk_node", "import vesk_node.data_key\ndel data_key, vesk_node")
    if case == "failing-submodule":
        runtime_variant.fail_on_import("vesk_node.data_key")
    result = runtime_variant.run("""
        error = catch(lambda: __import__("vesk_sdk"))
        if error is not None:
            emit(["failed", error is sys.variant_error, loaded()])
        else:
            import vesk_sdk, vesk_node
            emit(["bound", "data_key" in vars(vesk_node),
                  vesk_sdk.node.data_key is sys.modules["vesk_node.data_key"],
                  hasattr(vesk_sdk, "data_key")])
    """).value
    assert result == {
        "submodule": ["bound", True, True, False],
        "submodule-not-an-attribute": ["bound", False, True, False],
        "failing-submodule": ["failed", True, []],
    }[case]
