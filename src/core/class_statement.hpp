// The class statement, step for step as the interpreter runs one written in source.
#pragma once

#include "core/function.hpp"

#include <span>

namespace vesk {

// One base as written: `base[argument]`, both global names of the module.
struct SubscriptedBase {
  const Name* base;
  const Name* argument;
};

struct ClassDef {
  const Name* name;
  const char* doc;
  std::span<const SubscriptedBase> bases;
  std::span<const FunctionDef* const> methods;  // in the order of the class body
};

// Evaluates the bases, resolves them through __mro_entries__, derives the metaclass, prepares
// and fills the namespace, calls the metaclass, and binds the class in the module. Methods with
// the free variable `__class__` receive the class cell, for zero-argument super.
int class_statement(const Namespaces& scope, const ClassDef& def) noexcept;

}  // namespace vesk
