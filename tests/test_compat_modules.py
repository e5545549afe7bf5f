"""The fifteen compatibility modules under vesk_sdk.node."""

from __future__ import annotations

from typing import NamedTuple

import pytest

from support import MODULE_ATTRIBUTES, run_python


class Compat(NamedTuple):
    name: str
    source: str
    doc: str
    imports: tuple[str, ...]
    exports: tuple[str, ...] | None = None  # None: the import list itself
    also_bound: tuple[str, ...] = ()  # bound after the imported names


def std_doc(source: str) -> str:
    return f"Compatibility exports from :mod:`{source}`."


CONTROL_IMPORTS = (
    "CONFIGURE_ENDPOINT", "CONTROL_PROTOCOL_VERSION", "DESCRIBE_ENDPOINT", "REGISTER_ENDPOINT",
    "RESET_FAULT_ENDPOINT", "SHUTDOWN_ENDPOINT", "START_ENDPOINT", "STOP_ENDPOINT",
    "ControlClientError", "ControlPlaneProtocolError", "ControlTransportError", "MessageT",
    "NodeControlHandler", "NodeRegistration", "PortBindingFactory", "PortBindingSpec",
    "RegistrationRejection", "RemoteControlOperationError", "SharedMemoryAvailability",
    "StatusChanged", "decode_configure_response", "decode_describe_response",
    "decode_operation_response", "decode_register_request", "decode_register_response",
    "decode_status", "encode_configure_request", "encode_describe_request",
    "encode_empty_request", "encode_register_request", "encode_register_response",
    "encode_start_request", "encode_status",
)
ZENOH_IMPORTS = (
    "WireMessageReceiver", "WireReplyCompleted", "WireRequestReceiver", "ZenohBindingError",
    "ZenohCallbackInputBinding", "ZenohCallbackSubscriber", "ZenohPolledInputBinding",
    "ZenohPolledSubscriber", "ZenohQueryableBinding", "ZenohQueryableDispatcher",
    "ZenohQueryClient", "ZenohQueryError", "ZenohRemoteQueryError", "ZenohRemoteRequestError",
    "ZenohRequestClientBinding", "ZenohRequestError", "ZenohRequestServerBinding",
    "ZenohRequestServerDispatcher", "ZenohShmAllocationError", "ZenohShmCallbackInputBinding",
    "ZenohShmCallbackSubscriber", "ZenohShmError", "ZenohShmPolledInputBinding",
    "ZenohShmPolledSubscriber", "ZenohShmProtocolError", "ZenohShmProviderError",
    "ZenohShmStreamOutputBinding", "ZenohShmStreamProfile", "ZenohShmStreamPublisher",
    "ZenohStreamOutputBinding", "ZenohStreamPublisher",
)
ZENOH_EXPORTS = (
    "WireMessageReceiver", "WireReplyCompleted", "WireRequestReceiver", "ZenohBindingError",
    "ZenohCallbackInputBinding", "ZenohCallbackSubscriber", "ZenohPolledInputBinding",
    "ZenohPolledSubscriber", "ZenohQueryClient", "ZenohQueryError", "ZenohQueryableBinding",
    "ZenohQueryableDispatcher", "ZenohRemoteQueryError", "ZenohRemoteRequestError",
    "ZenohRequestClientBinding", "ZenohRequestError", "ZenohRequestServerBinding",
    "ZenohRequestServerDispatcher", "ZenohShmAllocationError", "ZenohShmCallbackInputBinding",
    "ZenohShmCallbackSubscriber", "ZenohShmError", "ZenohShmPolledInputBinding",
    "ZenohShmPolledSubscriber", "ZenohShmProtocolError", "ZenohShmProviderError",
    "ZenohShmStreamOutputBinding", "ZenohShmStreamProfile", "ZenohShmStreamPublisher",
    "ZenohStreamOutputBinding", "ZenohStreamPublisher",
)
RESPONSES = ("RegisterNodeResponse", "ConfigureResponse", "StartResponse", "StopResponse",
             "ReportFaultResponse", "ResetFaultResponse", "ShutdownResponse")
CONTROL_PLANE = "vesk_node.gen.v1.control_plane_pb2"

COMPAT = [
    Compat("vesk_sdk.node.codec", "vesk_node.codec",
           "Protobuf and shared-memory codecs from :mod:`vesk_node.codec`.",
           ("EncodedSharedMemoryEnvelope", "MessageCodecError", "UnsupportedWireValueError",
            "decode_message", "decode_payload", "decode_shared_memory_message",
            "encode_message", "encode_payload", "encode_shared_memory_message")),
    Compat("vesk_sdk.node.contract", "vesk_node.contract", std_doc("vesk_node.contract"),
           ("CommunicationPattern", "FieldContract", "PayloadContract", "PortContract",
            "PortDirection", "TransportMode", "ValueKind", "request_contract",
            "stream_contract")),
    Compat("vesk_sdk.node.control", "vesk_node.control", std_doc("vesk_node.control"),
           CONTROL_IMPORTS,
           (*CONTROL_IMPORTS[:14], "OperationResponse", *CONTROL_IMPORTS[14:]),
           ("control_plane_pb2", "OperationResponse")),
    Compat("vesk_sdk.node.control_step", "vesk_node.control_step",
           std_doc("vesk_node.control_step"),
           ("ActionResponse", "ControlStep", "ObservationStep", "RobotCommand", "RobotStep",
            "TeleopRequest")),
    Compat("vesk_sdk.node.execution", "vesk_node.execution", std_doc("vesk_node.execution"),
           ("ExecutionStep", "FaultReporter", "PeriodicExecution",
            "PeriodicExecutionStopTimeoutError")),
    Compat("vesk_sdk.node.lifecycle", "vesk_node.lifecycle", std_doc("vesk_node.lifecycle"),
           ("Fault", "InvalidLifecycleTransitionError", "LifecycleState",
            "NodeConfigurationError", "NodeOperationError", "NodeRuntimeError", "NodeStatus")),
    Compat("vesk_sdk.node.message", "vesk_node.message", std_doc("vesk_node.message"),
           ("AudioValue", "ImageValue", "MediaBuffer", "Message", "Payload", "ReceivedMessage",
            "TensorValue", "Value")),
    Compat("vesk_sdk.node.node", "vesk_node.node", std_doc("vesk_node.node"),
           ("ConfigT", "EmptyConfig", "FaultReporter", "Node", "NodeDescription")),
    Compat("vesk_sdk.node.port", "vesk_node.port", std_doc("vesk_node.port"),
           ("CallbackDispatcher", "CallbackInputPort", "InputCallback", "PayloadValidationError",
            "PolledInputPort", "Port", "PortError", "PortNotBoundError", "RequestClientPort",
            "RequestDispatcher", "RequestHandler", "RequestServerPort", "StreamOutputPort")),
    Compat("vesk_sdk.node.routing", "vesk_node.routing", std_doc("vesk_node.routing"),
           ("REGISTRATION_KEY_PREFIX", "data_key", "node_key_prefix", "validate_node_id")),
    Compat("vesk_sdk.node.runtime", "vesk_node.runtime", std_doc("vesk_node.runtime"),
           ("NodeRuntime",)),
    Compat("vesk_sdk.node.testing", "vesk_node.testing", std_doc("vesk_node.testing"),
           ("InMemoryCallbackInputBinding", "InMemoryPolledInputBinding", "InMemoryRequest",
            "InMemoryRequestClientBinding", "InMemoryRequestServerBinding", "InMemoryStream",
            "InMemoryStreamOutputBinding")),
    Compat("vesk_sdk.node.transport", "vesk_node.transport", std_doc("vesk_node.transport"),
           ("CallbackStreamInputBinding", "MessageReceiver", "OverflowPolicy",
            "PolledStreamInputBinding", "PortBinding", "ReceiveBufferPolicy",
            "RequestClientBinding", "RequestReceiver", "RequestServerBinding",
            "StreamOutputBinding")),
    Compat("vesk_sdk.node.zenoh", "vesk_node.zenoh", std_doc("vesk_node.zenoh"),
           ZENOH_IMPORTS, ZENOH_EXPORTS),
    Compat("vesk_sdk.node.zenoh_control", "vesk_node.zenoh_control",
           std_doc("vesk_node.zenoh_control"),
           ("RegistrationReceiver", "StatusReceiver", "ZenohDataPlaneBindingFactory",
            "ZenohNodeControlClient", "ZenohNodeControlServer", "ZenohNodeRegistrationClient",
            "ZenohNodeRegistrationServer", "ZenohNodeStatusPublisher",
            "ZenohNodeStatusSubscriber")),
]
BY_NAME = {row.name: row for row in COMPAT}
NAMES = list(BY_NAME)


@pytest.fixture(scope="module")
def compat_facts():
    table = [[row.name, row.source, list(row.imports)] for row in COMPAT]
    return run_python(f"""
        import importlib
        facts = {{}}
        for name, source_name, imports in {table!r}:
            module = importlib.import_module(name)
            source = importlib.import_module(source_name)
            star = {{}}
            exec(f"from {{name}} import *", star)
            star.pop("__builtins__")
            facts[name] = {{
                "doc": module.__doc__,
                "all type": type(module.__all__).__name__,
                "all": list(module.__all__),
                "bound": [k for k in vars(module) if not k.startswith("__")],
                "dunders": sorted(k for k in vars(module) if k.startswith("__")),
                "not the source's": [n for n in imports
                                     if getattr(module, n) is not getattr(source, n)],
                "holds a runtime module": [k for k, v in vars(module).items()
                                           if type(v) is type(sys) and k != "control_plane_pb2"],
                "star": sorted(star),
            }}
        emit(facts)
    """).value


@pytest.mark.parametrize("name", NAMES)
def test_doc_and_export_list(compat_facts, name):
    row, facts = BY_NAME[name], compat_facts[name]
    assert facts["doc"] == row.doc
    assert facts["all type"] == "tuple"
    assert facts["all"] == list(row.exports or row.imports)


@pytest.mark.parametrize("name", NAMES)
def test_namespace_holds_the_source_objects_in_import_order(compat_facts, name):
    row, facts = BY_NAME[name], compat_facts[name]
    assert facts["bound"] == [*row.imports, *row.also_bound]
    assert facts["dunders"] == sorted(MODULE_ATTRIBUTES | {"__all__"})
    assert facts["not the source's"] == []
    assert facts["holds a runtime module"] == []


@pytest.mark.parametrize("name", NAMES)
def test_star_import_binds_exactly_the_export_list(compat_facts, name):
    assert compat_facts[name]["star"] == sorted(BY_NAME[name].exports or BY_NAME[name].imports)


def test_compat_modules_load_only_on_their_own_import():
    steps = run_python(f"""
        import vesk_sdk, vesk_sdk.node.facade
        lasts = {[name.rsplit(".", 1)[1] for name in NAMES]!r}
        steps = [[loaded(), [n for n in lasts if hasattr(vesk_sdk.node, n)]]]
        from vesk_sdk.node import contract
        steps.append([loaded(), [n for n in lasts if hasattr(vesk_sdk.node, n)]])
        from vesk_sdk.node.zenoh import ZenohQueryClient
        steps.append([loaded(), vesk_sdk.node.zenoh is sys.modules["vesk_sdk.node.zenoh"]])
        emit(steps)
    """).value
    base = ["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade"]
    assert steps[0] == [base, []]
    assert steps[1] == [sorted([*base, "vesk_sdk.node.contract"]), ["contract"]]
    assert steps[2] == [sorted([*base, "vesk_sdk.node.contract", "vesk_sdk.node.zenoh"]), True]


def test_names_come_from_each_modules_own_source(runtime_variant):
    # Give the runtime's root and vesk_node.node objects of their own, unlike the modules
    # that the compatibility modules take them from.
    shared = {"vesk_sdk.node.transport": "OverflowPolicy", "vesk_sdk.node.routing": "data_key",
              "vesk_sdk.node.runtime": "NodeRuntime", "vesk_sdk.node.lifecycle": "Fault",
              "vesk_sdk.node.execution": "PeriodicExecution",
              "vesk_sdk.node.message": "AudioValue", "vesk_sdk.node.node": "EmptyConfig",
              "vesk_sdk.node.contract": "TransportMode",
              "vesk_sdk.node.control_step": "ControlStep", "vesk_sdk.node.port": "PolledInputPort"}
    runtime_variant.append("vesk_node", "".join(
        f"{n} = type({n!r}, (), {{}})\n" for n in shared.values()))
    runtime_variant.append("vesk_node.node", "class FaultReporter: pass")
    result = runtime_variant.run(f"""
        import importlib, vesk_node, vesk_sdk
        rows = []
        for name, attr in {shared!r}.items():
            module = importlib.import_module(name)
            source = importlib.import_module(name.replace("vesk_sdk.node", "vesk_node"))
            rows.append([attr, getattr(module, attr) is getattr(source, attr),
                         getattr(vesk_sdk.node, attr) is getattr(vesk_node, attr),
                         getattr(source, attr) is not getattr(vesk_node, attr)])
        import vesk_node.execution, vesk_node.node
        from vesk_sdk.node import execution, node, facade
        emit([rows, execution.FaultReporter is vesk_node.execution.FaultReporter,
              node.FaultReporter is vesk_node.node.FaultReporter,
              node.FaultReporter is not execution.FaultReporter,
              node.ConfigT is vesk_node.node.ConfigT, node.ConfigT is not facade.ConfigT])
    """).value
    rows, *fault_reporter_and_config = result
    assert rows == [[attr, True, True, True] for attr in shared.values()]
    assert fault_reporter_and_config == [True] * 5


@pytest.mark.parametrize(
    "name, source, attribute, probe",
    [
        ("vesk_sdk.node.codec", "vesk_node.codec", "encode_message", "module.encode_message"),
        ("vesk_sdk.node.control", CONTROL_PLANE, "StopResponse",
         "module.OperationResponse.__args__[3]"),
    ],
)
def test_bindings_are_fixed_until_a_reload_takes_them_afresh(name, source, attribute, probe):
    result = run_python(f"""
        import importlib
        module = importlib.import_module({name!r})
        source = importlib.import_module({source!r})
        original = getattr(source, {attribute!r})
        replacement = type({attribute!r}, (), {{}})
        setattr(source, {attribute!r}, replacement)
        before = {probe} is original
        again = importlib.reload(module)
        emit([before, again is module, {probe} is replacement])
    """).value
    assert result == [True, True, True]


# --- failures -------------------------------------------------------------------------------


def test_missing_name_fails_the_module_until_the_source_provides_it(runtime_variant):
    codec = BY_NAME["vesk_sdk.node.codec"]
    missing = codec.imports[3]
    runtime_variant.remove_names(codec.source, missing)
    failed, plain, retried = runtime_variant.run(f"""
        import vesk_sdk
        spy_imports()
        error = catch(lambda: __import__({codec.name!r}))
        discarded = seen_namespaces[{codec.name!r}]
        emit([describe(error), loaded(), hasattr(vesk_sdk.node, "codec"),
              [k for k in discarded if not k.startswith("__")], "__all__" in discarded])
        emit(import_error("from {codec.source} import {missing}"))
        repair()
        import vesk_sdk.node.codec as codec
        emit([codec.__all__ == tuple(k for k in vars(codec) if not k.startswith("__")),
              vars(codec) is not discarded, hasattr(vesk_sdk.node, "codec")])
    """).values
    error, left, attribute, bound, has_all = failed
    assert error == plain
    assert f"cannot import name {missing!r}" in error["message"]
    assert left == ["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade"]
    assert not attribute and not has_all
    assert bound == list(codec.imports[:3])
    assert retried == [True, True, True]


@pytest.mark.parametrize("how", ["raises", "missing"])
def test_failing_source_leaves_the_rest_of_the_tree_importable(runtime_variant, how):
    if how == "raises":
        runtime_variant.fail_on_import("vesk_node.testing")
    else:
        runtime_variant.delete("vesk_node.testing")
    result = runtime_variant.run("""
        spy_imports()
        error = catch(lambda: __import__("vesk_sdk.node.testing"))
        import vesk_sdk.node.port, vesk_sdk.node.routing, vesk_sdk.node.transport
        emit([error is getattr(sys, "variant_error", None), describe(error),
              [k for k in seen_namespaces["vesk_sdk.node.testing"] if not k.startswith("__")],
              loaded(), hasattr(vesk_sdk.node, "testing")])
    """).value
    very_object, error, bound, left, attribute = result
    if how == "raises":
        assert very_object
    else:
        assert error["type"] == "ModuleNotFoundError"
        assert error["message"] == "No module named 'vesk_node.testing'"
        assert error["name"] == "vesk_node.testing"
    assert bound == []
    assert left == ["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade", "vesk_sdk.node.port",
                    "vesk_sdk.node.routing", "vesk_sdk.node.transport"]
    assert not attribute


# --- control --------------------------------------------------------------------------------


def test_operation_response_is_the_union_of_the_seven_responses():
    result = run_python(f"""
        import functools, operator
        import vesk_sdk
        from vesk_sdk.node import control
        pb2 = sys.modules[{CONTROL_PLANE!r}]
        union = control.OperationResponse
        emit([[member.__name__ for member in union.__args__],
              all(member is getattr(pb2, member.__name__) for member in union.__args__),
              type(union) is type(int | str),
              union == functools.reduce(operator.or_, [getattr(pb2, n) for n in {RESPONSES!r}]),
              isinstance(pb2.StopResponse(), union), isinstance(object(), union),
              control.control_plane_pb2 is pb2,
              "OperationResponse" in (*vesk_sdk.__all__, *vesk_sdk.node.__all__)])
    """).value
    assert result == [list(RESPONSES), True, True, True, True, False, True, False]


REFUSING_METACLASS = f"""
    class _Refusing(type):
        def __or__(cls, other):
            return NotImplemented
        def __ror__(cls, other):
            return NotImplemented
    for _name in {RESPONSES!r}:
        globals()[_name] = _Refusing(_name, (_Message,), {{"__module__": __name__}})
"""


@pytest.mark.parametrize(
    "change, expected_type",
    [
        pytest.param("del ShutdownResponse", "AttributeError", id="lacks-ShutdownResponse"),
        pytest.param(REFUSING_METACLASS, "TypeError", id="metaclass-refuses-or"),
    ],
)
def test_operation_response_failure_leaves_no_control_module(runtime_variant, change,
                                                              expected_type):
    runtime_variant.append(CONTROL_PLANE, change)
    failed, plain, retried = runtime_variant.run(f"""
        import functools, operator
        import vesk_sdk
        spy_imports()
        error = catch(lambda: __import__("vesk_sdk.node.control"))
        discarded = seen_namespaces["vesk_sdk.node.control"]
        emit([describe(error), loaded(), hasattr(vesk_sdk.node, "control"),
              [k for k in discarded if not k.startswith("__")]])
        pb2 = sys.modules[{CONTROL_PLANE!r}]
        emit(describe(catch(lambda: functools.reduce(
            operator.or_, [getattr(pb2, n) for n in {RESPONSES!r}]))))
        repair()
        import vesk_sdk.node.control as control
        emit([member.__name__ for member in control.OperationResponse.__args__])
    """).values
    error, left, attribute, bound = failed
    assert error == plain
    assert error["type"] == expected_type
    assert left == ["vesk_sdk", "vesk_sdk.node", "vesk_sdk.node.facade"]
    assert not attribute
    assert bound == [*CONTROL_IMPORTS, "control_plane_pb2"]
    assert retried == list(RESPONSES)


def test_operation_response_of_a_non_class_is_what_source_makes_of_it(runtime_variant):
    # Whether a union takes a plain object as a member depends on the interpreter (3.14's
    # does); the kit builds what `A | B | ...` gives on the running one, or fails as it fails.
    runtime_variant.append(CONTROL_PLANE, "StopResponse = 42")
    kit, plain = runtime_variant.run(f"""
        import functools, operator
        pb2 = importlib.import_module({CONTROL_PLANE!r})
        def outcome(make):
            try:
                union = make()
            except Exception as exc:
                return describe(exc)
            return [repr(member) for member in union.__args__]
        emit([outcome(lambda: importlib.import_module("vesk_sdk.node.control").OperationResponse),
              outcome(lambda: functools.reduce(
                  operator.or_, [getattr(pb2, n) for n in {RESPONSES!r}]))])
    """).value
    assert kit == plain


# --- zenoh ----------------------------------------------------------------------------------


def test_zenoh_reports_the_first_missing_name_in_import_order(runtime_variant):
    runtime_variant.remove_names("vesk_node.zenoh", "ZenohQueryClient", "ZenohQueryableBinding")
    kit, plain = runtime_variant.run(f"""
        emit([import_error("import vesk_sdk.node.zenoh"),
              import_error("from vesk_node.zenoh import {', '.join(ZENOH_IMPORTS)}")])
    """).value
    assert kit == plain
    assert "'ZenohQueryableBinding'" in kit["message"]
