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
    PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception_);
#else
    PyErr_Restore(type_, exception_, traceback_);
#endif
  }

 private:
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type_ = nullptr;
  PyObject* traceback_ = nullptr;
#endif
  PyObject* exception_ = nullptr;
};

}  // namespace vesk
