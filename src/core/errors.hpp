// Keeping a pending exception across cleanup work that may itself fail.
#pragma once

#include "core/ref.hpp"

namespace vesk {

// Takes the pending exception on construction and sets it again on destruction, so that errors
// of the cleanup in between are dropped and the original one is kept.
class PendingError {
 public:
  PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    exception_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &exception_, &traceback_);
#endif
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() {
    if (kept_) return;
    PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception_);
#else
    PyErr_Restore(type_, exception_, traceback_);
#endif
  }

  // Raises the error again while still holding it, so that the destructor can put it back
  // should what follows fail.
  void raise_again() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_XNewRef(exception_));
#else
    PyErr_Restore(Py_XNewRef(type_), Py_XNewRef(exception_), Py_XNewRef(traceback_));
#endif
  }

  // After raise_again(): the error now being raised is the one to keep; the destructor leaves
  // it alone.
  void keep_raised() noexcept {
    kept_ = true;
#if PY_VERSION_HEX < 0x030C0000
    Py_CLEAR(type_);
    Py_CLEAR(traceback_);
#endif
    Py_CLEAR(exception_);
  }

 private:
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type_ = nullptr;
  PyObject* traceback_ = nullptr;
#endif
  PyObject* exception_ = nullptr;
  bool kept_ = false;
};

}  // namespace vesk
