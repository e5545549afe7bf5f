/*
 * Holds the fixed table of modules and looks rows up by exact dotted name. The finder asks it
 * twice for a module, once for the spec and once to run the body, and gets pointers into static
 * storage, so nobody has to free them.
 */
#include "entry/module_tree.hpp"

#include <iterator>
#include <string>

namespace vesk {

namespace {

constexpr ModuleRow kModules[] = {
    {"vesk_sdk", true, bodies::vesk_sdk},
    {"vesk_sdk.node", true, bodies::node},
    {"vesk_sdk.node.codec", false, bodies::codec},
    {"vesk_sdk.node.contract", false, bodies::contract},
    {"vesk_sdk.node.control", false, bodies::control},
    {"vesk_sdk.node.control_step", false, bodies::control_step},
    {"vesk_sdk.node.execution", false, bodies::execution},
    {"vesk_sdk.node.facade", false, bodies::facade},
    {"vesk_sdk.node.lifecycle", false, bodies::lifecycle},
    {"vesk_sdk.node.message", false, bodies::message},
    {"vesk_sdk.node.node", false, bodies::node_node},
    {"vesk_sdk.node.port", false, bodies::port},
    {"vesk_sdk.node.routing", false, bodies::routing},
    {"vesk_sdk.node.runtime", false, bodies::runtime},
    {"vesk_sdk.node.testing", false, bodies::testing},
    {"vesk_sdk.node.transport", false, bodies::transport},
    {"vesk_sdk.node.zenoh", false, bodies::zenoh},
    {"vesk_sdk.node.zenoh_control", false, bodies::zenoh_control},
};
static_assert(std::size(kModules) == 18);

}  // namespace

// The root package must stay at index 0: execute_module() compares addresses with this row to
// recognize it.
const ModuleRow& root_module_row() noexcept { return kModules[0]; }

const ModuleRow* find_module_row(PyObject* name) noexcept {
  // An object that is not a str counts as absent, without an error.
  if (!PyUnicode_Check(name)) return nullptr;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) {
    // A name that UTF-8 cannot encode is not one of ours; any other error stays set.
    if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) PyErr_Clear();
    return nullptr;
  }
  for (const ModuleRow& row : kModules) {
    // Lengths are compared first, so neither a prefix such as "vesk_sdk.nod" nor a name with an
    // embedded NUL can match.
    if (std::char_traits<char>::length(row.name) == static_cast<size_t>(size) &&
        std::char_traits<char>::compare(row.name, text, static_cast<size_t>(size)) == 0) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace vesk
