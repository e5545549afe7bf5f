/*
 * Re-exports the control, registration and status names of vesk_node.zenoh_control, which
 * zenoh_control() hands to the shared compatibility routine.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

// No two names here change places when case is ignored, so one table can serve both lists without
// a separate export sort.
constexpr const char* kNames[] = {
    "RegistrationReceiver",
    "StatusReceiver",
    "ZenohDataPlaneBindingFactory",
    "ZenohNodeControlClient",
    "ZenohNodeControlServer",
    "ZenohNodeRegistrationClient",
    "ZenohNodeRegistrationServer",
    "ZenohNodeStatusPublisher",
    "ZenohNodeStatusSubscriber",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.zenoh_control`.",
    .source = "vesk_node.zenoh_control",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int zenoh_control(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
