// Owning reference handle: every strong reference the kit holds has exactly one Ref as owner.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vesk {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = ptr_;
      ptr_ = other.ptr_;
      other.ptr_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(ptr_); }

  // Takes over a new reference (typically a C API result, which may be NULL on error).
  [[nodiscard]] static Ref steal(PyObject* ptr) noexcept { return Ref(ptr); }
  // Adds a reference to a borrowed object.
  [[nodiscard]] static Ref borrow(PyObject* ptr) noexcept {
    Py_XINCREF(ptr);
    return Ref(ptr);
  }

  PyObject* get() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Hands the reference to the caller (a C API slot returning a new reference).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  void reset() noexcept { Py_CLEAR(ptr_); }

 private:
  explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
  PyObject* ptr_ = nullptr;
};

// An owned reference in static storage, kept for the life of the process: replaced by set(),
// and never released by a destructor, since static destructors run once the interpreter is gone.
class StaticRef {
 public:
  constexpr StaticRef() noexcept = default;
  StaticRef(const StaticRef&) = delete;
  StaticRef& operator=(const StaticRef&) = delete;
  PyObject* get() const noexcept { return ptr_; }
  // Takes over `ptr` (a new reference or NULL), then releases the old one: a release that runs
  // code sees the new value already in place.
  void set(PyObject* ptr) noexcept {
    PyObject* old = ptr_;
    ptr_ = ptr;
    Py_XDECREF(old);
  }

 private:
  PyObject* ptr_ = nullptr;
};

// A new reference to None: the result of every method that returns nothing.
inline PyObject* none() noexcept { return Py_NewRef(Py_None); }

}  // namespace vesk
