// C++ exceptions stop at the C API boundary. A function the interpreter
// calls (method, getter, setter, slot, callback, module exec) is registered
// through Guard, which turns an escaping exception into a Python one:
// unwinding through the interpreter's C frames would end the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>

namespace tovik::py {

// Sets the Python exception for the C++ exception being handled: MemoryError
// for bad_alloc, the fault type otherwise. Call inside a catch block only.
void set_error_from_current_exception() noexcept;

// The type of the other faults; RuntimeError until the core registers its
// own. The reference is borrowed and must outlive every call.
void set_fault_type(PyObject* type);

template <auto F>
struct Guard;

template <class R, class... A, R (*F)(A...)>
struct Guard<F> {
  static R call(A... args) noexcept {
    try {
      return F(args...);
    } catch (...) {
      set_error_from_current_exception();
      if constexpr (std::is_void_v<R>) {
        // A slot without an error return (tp_dealloc): report and go on.
        PyErr_WriteUnraisable(nullptr);
      } else if constexpr (std::is_pointer_v<R>) {
        return nullptr;
      } else {
        return R(-1);
      }
    }
  }
};

}  // namespace tovik::py

// The guarded function as a method table entry or a type slot.
#define TOVIK_PY_METHOD(fn) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::tovik::py::Guard<&fn>::call))
#define TOVIK_PY_SLOT(fn) reinterpret_cast<void*>(&::tovik::py::Guard<&fn>::call)
