/*
 * Republishes nine names of vesk_node.contract through the shared compatibility body. The import
 * and export lists are the same array, so a new name has to be added in one place.
 */
#include "core/compatibility.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

constexpr const char* kNames[] = {
    "CommunicationPattern",
    "FieldContract",
    "PayloadContract",
    "PortContract",
    "PortDirection",
    "TransportMode",
    "ValueKind",
    "request_contract",
    "stream_contract",
};

constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.contract`.",
    .source = "vesk_node.contract",
    .imports = kNames,
    .exports = kNames,
};

}  // namespace

int contract(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
