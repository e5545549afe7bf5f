/*
 * Declares which names come from vesk_node.port and runs the shared compatibility body over them
 * with the caller's namespaces.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

// These are strings, not symbols, so a misspelt name still compiles. Code-point order puts
// PortError before PortNotBoundError, E before N.
constexpr const char* kNames[] = {
    "CallbackDispatcher",
    "CallbackInputPort",
    "InputCallback",
    "PayloadValidationError",
    "PolledInputPort",
    "Port",
    "PortError",
    "PortNotBoundError",
    "RequestClientPort",
    "RequestDispatcher",
    "RequestHandler",
    "RequestServerPort",
    "StreamOutputPort",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.port`.",
    .source = "vesk_node.port",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int port(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
