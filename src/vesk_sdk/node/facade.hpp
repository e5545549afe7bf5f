// What other bodies take from the facade module.
#pragma once

#include "core/imports.hpp"

namespace vesk {

// The facade's export list, which vesk_sdk.node also imports name for name.
extern const NameList facade_exports;

}  // namespace vesk
