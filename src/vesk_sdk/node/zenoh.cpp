/*
 * Re-exports vesk_node.zenoh with the same names in two orders: kImports is written by hand,
 * kExports is computed from it at compile time, and zenoh() passes both in kModule to the shared
 * routine.
 */
#include "core/compatibility.hpp"
#include "core/export_order.hpp"
#include "entry/module_tree.hpp"

namespace vesk::bodies {

namespace {

// Bound in this order: inside each group the import list ignores case...
constexpr const char* kImports[] = {
    "WireMessageReceiver",          "WireReplyCompleted",
    "WireRequestReceiver",          "ZenohBindingError",
    "ZenohCallbackInputBinding",    "ZenohCallbackSubscriber",
    "ZenohPolledInputBinding",      "ZenohPolledSubscriber",
    "ZenohQueryableBinding",        "ZenohQueryableDispatcher",
    "ZenohQueryClient",             "ZenohQueryError",
    "ZenohRemoteQueryError",        "ZenohRemoteRequestError",
    "ZenohRequestClientBinding",    "ZenohRequestError",
    "ZenohRequestServerBinding",    "ZenohRequestServerDispatcher",
    "ZenohShmAllocationError",      "ZenohShmCallbackInputBinding",
    "ZenohShmCallbackSubscriber",   "ZenohShmError",
    "ZenohShmPolledInputBinding",   "ZenohShmPolledSubscriber",
    "ZenohShmProtocolError",        "ZenohShmProviderError",
    "ZenohShmStreamOutputBinding",  "ZenohShmStreamProfile",
    "ZenohShmStreamPublisher",      "ZenohStreamOutputBinding",
    "ZenohStreamPublisher",
};

// ...while the export list is in code-point order, upper case before lower case.
constexpr Names<31> kExports = in_export_order(names_of(kImports));

// The two fields differ in order: ZenohQueryableBinding precedes ZenohQueryClient in kImports, but
// follows it in kExports, as 'C' (67) sorts below 'a' (97). A name added to kImports reaches the
// exports by itself, but the 31 in Names<31> is that list's length and has to grow with it.
constexpr CompatibilityModule kModule = {
    .doc = "Compatibility exports from :mod:`vesk_node.zenoh`.",
    .source = "vesk_node.zenoh",
    .imports = kImports,
    .exports = kExports,
};

}  // namespace

int zenoh(const Namespaces& scope) noexcept { return run_compatibility_body(scope, kModule); }

}  // namespace vesk::bodies
