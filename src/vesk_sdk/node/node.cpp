/*
 * Feeds five names and their source module, vesk_node.node, to the shared compatibility routine
 * when node_node() is called.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

// In code-point order, so Node comes before NodeDescription: a prefix sorts first.
constexpr const char* kNames[] = {
    "ConfigT",
    "EmptyConfig",
    "FaultReporter",
    "Node",
    "NodeDescription",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.node`.",
    .source = "vesk_node.node",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int node_node(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
