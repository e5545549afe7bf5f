"""The bodies of the packages vesk_sdk and vesk_sdk.node, and the export lists of the tree."""

from __future__ import annotations

import textwrap

import pytest

from support import (
    FACADE_EXPORTS,
    KIT_EXPORTS,
    KIT_MODULES,
    NODE_EXPORTS,
    PACKAGE_ATTRIBUTES,
    ROOT_NAMES,
    run_python,
)

PACKAGE_CASES = {
    "vesk_sdk": {
        "doc": "Public Python SDK for implementing Vesk Ostrel Nodes.",
        "exports": KIT_EXPORTS,
        "bound": ("node", *KIT_EXPORTS),  # in binding order, the submodule attribute included
    },
    "vesk_sdk.node": {
        "doc": "Compatibility facade for the shared :mod:`vesk_node` package.",
        "exports": NODE_EXPORTS,
        "bound": (*ROOT_NAMES, "facade", *FACADE_EXPORTS),
    },
}
NEVER_BOUND = ("vesk_node", "ConfigT", "Payload", "Value", "_ControllerNodeBase",
               "OperationResponse")


@pytest.fixture(scope="module")
def packages():
    return run_python("""
        import vesk_sdk, vesk_sdk.node
        facts = {}
        for module in (vesk_sdk, vesk_sdk.node):
            star = {}
            exec(f"from {module.__name__} import *", star)
            star.pop("__builtins__")
            facts[module.__name__] = {
                "doc": module.__doc__,
                "all type": type(module.__all__).__name__,
                "all": list(module.__all__),
                "dunders": sorted(k for k in vars(module) if k.startswith("__")),
                "bound": [k for k in vars(module) if not k.startswith("__")],
                "star": sorted(star),
            }
        emit(facts)
    """).value


@pytest.mark.parametrize("name", PACKAGE_CASES)
def test_package_doc_and_export_list(packages, name):
    facts, case = packages[name], PACKAGE_CASES[name]
    assert facts["doc"] == case["doc"]
    assert facts["all type"] == "tuple"
    assert facts["all"] == list(case["exports"])


@pytest.mark.parametrize("name", PACKAGE_CASES)
def test_package_namespace_holds_exactly_its_names_in_binding_order(packages, name):
    facts = packages[name]
    assert facts["bound"] == list(PACKAGE_CASES[name]["bound"])
    assert facts["dunders"] == sorted(PACKAGE_ATTRIBUTES | {"__all__"})
    assert not set(NEVER_BOUND) & set(facts["bound"])


@pytest.mark.parametrize("name", PACKAGE_CASES)
def test_star_import_binds_exactly_the_export_list(packages, name):
    assert packages[name]["star"] == sorted(PACKAGE_CASES[name]["exports"])


def test_routing_names_are_in_vesk_sdk_node_only():
    result = run_python("""
        import vesk_sdk
        names = ("REGISTRATION_KEY_PREFIX", "data_key", "node_key_prefix")
        emit([[hasattr(vesk_sdk, n) for n in names],
              [import_error(f"from vesk_sdk import {n}") is not None for n in names],
              [import_error(f"from vesk_sdk.node import {n}") for n in names]])
    """).value
    assert result == [[False] * 3, [True] * 3, [None] * 3]


def test_bound_objects_are_the_sources_objects_fixed_at_import():
    sources = [["vesk_sdk", "node", list(KIT_EXPORTS)],
               ["vesk_sdk.node", "vesk_node", list(ROOT_NAMES)],
               ["vesk_sdk.node", "facade", list(FACADE_EXPORTS)]]
    mismatches, after_rebinding = run_python(f"""
        import vesk_node, vesk_sdk
        from vesk_sdk import node
        from vesk_sdk.node import facade
        mismatches = [
            (module, name)
            for module, source, names in {sources!r}
            for name in names
            if getattr(sys.modules[module], name) is not getattr(globals()[source], name)
        ]
        original = vesk_node.Node
        vesk_node.Node = "changed in the runtime"
        vesk_sdk.CameraNode = "changed in vesk_sdk"
        emit([mismatches, [vesk_sdk.Node is original, node.Node is original,
                           node.CameraNode is facade.CameraNode]])
    """).value
    assert mismatches == []
    assert after_rebinding == [True, True, True]


def test_extra_runtime_names_are_neither_bound_nor_exported(runtime_variant):
    runtime_variant.append("vesk_node", """
        EXTRA_CONSTANT = 1
        class ExtraThing: pass
        def extra_function(): pass
        __all__ = [*__all__, "EXTRA_CONSTANT", "ExtraThing", "extra_function"]
    """)
    result = runtime_variant.run("""
        import vesk_sdk
        extras = {"EXTRA_CONSTANT", "ExtraThing", "extra_function"}
        emit([sorted(extras & (set(vars(m)) | set(m.__all__))) for m in (vesk_sdk, vesk_sdk.node)])
    """).value
    assert result == [[], []]


# --- failing package bodies -----------------------------------------------------------------

FAILURE_PROBE = """
    calls = spy_imports()
    asked = []

    class Recorder:  # ahead of every finder: sees each name the import system looks up
        def find_spec(self, name, path=None, target=None):
            asked.append(name)
            return None

    sys.meta_path.insert(0, Recorder())
    error = catch(lambda: __import__("vesk_sdk"))
    node = seen_namespaces.get("vesk_sdk.node", {})
    emit({
        "error": describe(error),
        "loaded": loaded(),
        "facade asked": "vesk_sdk.node.facade" in asked,
        "facade body started": "vesk_sdk.node.facade" in seen_namespaces,
        "left in discarded vesk_sdk.node": [n for n in node if not n.startswith("__")]
                                          + [n for n in ("__doc__", "__all__") if node.get(n)],
        "vesk_sdk bound": [n for n in seen_namespaces.get("vesk_sdk", {})
                           if not n.startswith("__")],
    })
"""


def test_root_lacking_a_name_fails_before_the_facade(runtime_variant):
    runtime_variant.remove_names("vesk_node", "TeleopRequest")
    result = runtime_variant.run(FAILURE_PROBE).value
    assert result["error"]["type"] == "ImportError"
    assert result["error"]["name"] == "vesk_node"
    assert result["error"]["message"].startswith("cannot import name 'TeleopRequest' from ")
    assert result["loaded"] == []
    assert not result["facade asked"] and not result["facade body started"]
    before = ROOT_NAMES[:ROOT_NAMES.index("TeleopRequest")]
    assert result["left in discarded vesk_sdk.node"] == [*before, "__doc__"]
    assert result["vesk_sdk bound"] == []


@pytest.mark.parametrize(
    "edit, plain, facade_started",
    [
        pytest.param(lambda v: v.remove_names("vesk_node.message", "Value"),
                     "from vesk_node.message import Value", True, id="message-lacks-Value"),
        pytest.param(lambda v: v.append("vesk_node", "class Node: pass"),
                     "import typing, vesk_node; vesk_node.Node[typing.TypeVar('ConfigT')]",
                     True, id="Node-not-generic"),
        pytest.param(lambda v: v.remove_names("vesk_node", "StreamOutputPort"),
                     "from vesk_node import StreamOutputPort", False,
                     id="root-lacks-StreamOutputPort"),
    ],
)
def test_failure_below_vesk_sdk_passes_through_every_body(
        runtime_variant, edit, plain, facade_started):
    edit(runtime_variant)
    result, expected = runtime_variant.run(
        textwrap.dedent(FAILURE_PROBE) + f"emit(import_error({plain!r}))\n").values
    assert result["error"] == expected
    assert result["loaded"] == []
    assert result["facade body started"] is facade_started
    if facade_started:  # the runtime's names stay in the discarded package, nothing after them
        assert result["left in discarded vesk_sdk.node"] == [*ROOT_NAMES, "__doc__"]
    assert result["vesk_sdk bound"] == []


# --- the export-list rule, for every module of the tree -------------------------------------


def export_order(names):
    """Names in export-list order: ALL_CAPS, CapWords, lower-case, each by code point."""
    def group(name):
        if not any(c.islower() for c in name):
            return 0
        return 1 if name[0].isupper() else 2
    return sorted(names, key=lambda name: (group(name), name))


@pytest.fixture(scope="module")
def export_lists():
    return run_python(f"""
        import importlib
        lists = {{}}
        for name in {list(KIT_MODULES)!r}:
            module = importlib.import_module(name)
            exports = module.__all__
            lists[name] = [type(exports).__name__, list(exports),
                           [n for n in exports if not hasattr(module, n)]]
        emit(lists)
    """).value


@pytest.mark.parametrize("name", KIT_MODULES)
def test_export_list_is_a_tuple_in_export_order(export_lists, name):
    kind, exports, unbound = export_lists[name]
    assert kind == "tuple"
    assert exports == export_order(exports)
    assert len(set(exports)) == len(exports)
    assert not [n for n in exports if n.startswith("_")]
    assert unbound == []
