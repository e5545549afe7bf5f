// The eighteen modules that the extension carries, and the steps that load them.
#pragma once

#include "core/globals.hpp"

namespace vesk {

// A module body: runs in the module whose namespaces it gets; 0, or -1 with the exception set.
using ModuleBody = int (*)(const Namespaces& scope) noexcept;

struct ModuleRow {
  const char* name;
  bool is_package;
  ModuleBody body;
};

// The row of the table named exactly `name`, or nullptr (with an error set if the name could not
// be read).
const ModuleRow* find_module_row(PyObject* name) noexcept;
const ModuleRow& root_module_row() noexcept;

// Gives `module` the attributes of its row and runs the body in it. A failing root package is
// taken out of sys.modules before the error passes out.
int execute_module(PyObject* module, const ModuleRow& row, PyObject* loader,
                   PyObject* origin) noexcept;

// The module finder in sys.meta_path: installed once per process; borrowed, or nullptr.
PyObject* installed_finder() noexcept;
int install_module_finder(PyObject* origin) noexcept;

namespace bodies {
int vesk_sdk(const Namespaces&) noexcept;
int node(const Namespaces&) noexcept;
int codec(const Namespaces&) noexcept;
int contract(const Namespaces&) noexcept;
int control(const Namespaces&) noexcept;
int control_step(const Namespaces&) noexcept;
int execution(const Namespaces&) noexcept;
int facade(const Namespaces&) noexcept;
int lifecycle(const Namespaces&) noexcept;
int message(const Namespaces&) noexcept;
int node_node(const Namespaces&) noexcept;
int port(const Namespaces&) noexcept;
int routing(const Namespaces&) noexcept;
int runtime(const Namespaces&) noexcept;
int testing(const Namespaces&) noexcept;
int transport(const Namespaces&) noexcept;
int zenoh(const Namespaces&) noexcept;
int zenoh_control(const Namespaces&) noexcept;
}  // namespace bodies

}  // namespace vesk
