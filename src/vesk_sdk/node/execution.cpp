/*
 * Republishes four names of vesk_node.execution by passing a constant description to the shared
 * compatibility body; imports and exports come from the same array.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

constexpr const char* kNames[] = {
    "ExecutionStep",
    "FaultReporter",
    "PeriodicExecution",
    "PeriodicExecutionStopTimeoutError",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.execution`.",
    .source = "vesk_node.execution",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int execution(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
