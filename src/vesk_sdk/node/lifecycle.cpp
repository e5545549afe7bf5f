/*
 * Describes the vesk_node.lifecycle re-exports as constant data and passes them, with the caller's
 * namespaces, to run_compatibility_body.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

constexpr const char* kNames[] = {
    "Fault",
    "InvalidLifecycleTransitionError",
    "LifecycleState",
    "NodeConfigurationError",
    "NodeOperationError",
    "NodeRuntimeError",
    "NodeStatus",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.lifecycle`.",
    .source = "vesk_node.lifecycle",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

// The shared routine's int goes back unchanged; noexcept means an exception escaping it would
// terminate the process.
int lifecycle(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
