/*
 * Fills vesk_sdk.node.control in a fixed order: the names of vesk_node.control, then the
 * control_plane_pb2 module, then OperationResponse, and the export list last. The protocol module
 * must be bound before the union is built, because the union finds it as a global of this module.
 */
#include "core/compatibility.hpp"
#include "core/export_order.hpp"
#include "core/names.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

constexpr const char* kImports[] = {
    "CONFIGURE_ENDPOINT",
    "CONTROL_PROTOCOL_VERSION",
    "DESCRIBE_ENDPOINT",
    "REGISTER_ENDPOINT",
    "RESET_FAULT_ENDPOINT",
    "SHUTDOWN_ENDPOINT",
    "START_ENDPOINT",
    "STOP_ENDPOINT",
    "ControlClientError",
    "ControlPlaneProtocolError",
    "ControlTransportError",
    "MessageT",
    "NodeControlHandler",
    "NodeRegistration",
    "PortBindingFactory",
    "PortBindingSpec",
    "RegistrationRejection",
    "RemoteControlOperationError",
    "SharedMemoryAvailability",
    "StatusChanged",
    "decode_configure_response",
    "decode_describe_response",
    "decode_operation_response",
    "decode_register_request",
    "decode_register_response",
    "decode_status",
    "encode_configure_request",
    "encode_describe_request",
    "encode_empty_request",
    "encode_register_request",
    "encode_register_response",
    "encode_start_request",
    "encode_status",
};

// The import list with OperationResponse in its place.
constexpr Names<34> kExports =
    in_export_order(joined(names_of(kImports), Names<1>{"OperationResponse"}));

// Bound in the module as a working name but left out of kExports, whose 34 entries are the 33
// imports plus OperationResponse.
constexpr const char* kProtocolImports[] = {"control_plane_pb2"};

// The control-plane responses that make up OperationResponse, in union order.
const Name kResponses[] = {
    Name{"RegisterNodeResponse"}, Name{"ConfigureResponse"},  Name{"StartResponse"},
    Name{"StopResponse"},         Name{"ReportFaultResponse"}, Name{"ResetFaultResponse"},
    Name{"ShutdownResponse"},
};
const Name control_plane_pb2{"control_plane_pb2"}, operation_response{"OperationResponse"};

// `control_plane_pb2.RegisterNodeResponse | ... | control_plane_pb2.ShutdownResponse`, left to
// right, with a fresh global lookup of the module for every class.
PyObject* operation_response_union(const Namespaces& scope) noexcept {
  Ref result;
  for (const Name& response : kResponses) {
    Ref protocol = Ref::steal(load_global(scope, control_plane_pb2.get()));
    if (!protocol) return nullptr;
    Ref member = Ref::steal(PyObject_GetAttr(protocol.get(), response.get()));
    if (!member) return nullptr;
    // The first class is taken as it is and the later ones are joined to the running result, so A,
    // B, C give (A | B) | C. The assignment releases the previous union after the new one has been
    // made.
    result = result ? Ref::steal(PyNumber_Or(result.get(), member.get())) : std::move(member);
    if (!result) return nullptr;
  }
  return result.release();
}

}  // namespace

int control(const Namespaces& scope) noexcept {
  if (bind_doc(scope.globals, "Compatibility exports from :mod:`vesk_node.control`.") < 0 ||
      import_names(scope, "vesk_node.control", kImports) < 0 ||
      import_names(scope, "vesk_node.gen.v1", kProtocolImports) < 0) {
    return -1;
  }
  Ref response = Ref::steal(operation_response_union(scope));
  // The dictionary takes a reference of its own; `response` gives up the local one at the end.
  if (!response ||
      PyDict_SetItem(scope.globals, operation_response.get(), response.get()) < 0) {
    return -1;
  }
  return bind_export_list(scope.globals, kExports);
}

}  // namespace vesk::bodies
