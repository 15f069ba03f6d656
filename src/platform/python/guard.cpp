/*
 * Keeps the fault type the core registers and turns the C++ exception being handled into the
 * matching Python exception.
 */
#include "platform/python/guard.hpp"

#include <exception>
#include <new>

namespace tovik::py {
namespace {
PyObject* g_fault_type = nullptr;
}  // namespace

void set_fault_type(PyObject* type) { g_fault_type = type; }

void set_error_from_current_exception() noexcept {
  PyObject* type = g_fault_type != nullptr ? g_fault_type : PyExc_RuntimeError;
  try {
    // Rethrowing the active exception sorts it by type; with none active this ends in
    // std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(type, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(type, "internal error: unknown exception");
  }
}

}  // namespace tovik::py
