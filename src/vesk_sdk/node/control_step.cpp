/*
 * Republishes the six step and command types of vesk_node.control_step through the shared
 * compatibility body, with one array as both import list and export list.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

constexpr const char* kNames[] = {
    "ActionResponse",
    "ControlStep",
    "ObservationStep",
    "RobotCommand",
    "RobotStep",
    "TeleopRequest",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.control_step`.",
    .source = "vesk_node.control_step",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int control_step(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
