// Module entry of tovik._core (multi-phase initialisation).
#include "lib/core.hpp"
#include "lib/errors.hpp"
#include "platform/log/log.hpp"
#include "platform/python/args.hpp"
#include "platform/python/bridge.hpp"
#include "platform/python/guard.hpp"
#include "platform/runtime/runtime.hpp"

namespace tovik::lib {
namespace {

PyObject* init_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  // One argument, given by position or as verbose.
  if (!py::parse_args("init_logging", args, nargs, kwnames, {"verbose"}, 1, a)) return nullptr;
  auto verbose = py::to_bool(a[0], "verbose");
  if (!verbose) return nullptr;
  log::install(*verbose);
  Py_RETURN_NONE;
}

PyObject* init_logging_on(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_args("init_logging_on", args, nargs, kwnames, {"fd", "level"}, 2, a)) return nullptr;
  auto fd = py::to_i64(a[0], "fd");
  if (!fd) return nullptr;
  auto level = py::to_str(a[1], "level");
  if (!level) return nullptr;
  // The fd must fit in an int, which is what log::install_on takes. For example, 2**31 is refused
  // here rather than being cut short.
  if (*fd < 0 || *fd > INT32_MAX) {
    PyErr_Format(PyExc_ValueError, "fd must be an open file descriptor, got %lld", static_cast<long long>(*fd));
    return nullptr;
  }
  // A false return means the level text was not understood. The message shows the value as the
  // caller passed it.
  if (!log::install_on(static_cast<int>(*fd), *level)) {
    PyErr_Format(PyExc_ValueError, "level %R is not a log filter", a[1]);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* shutdown_runtime(PyObject*, PyObject*) {
  // Pool threads may be waiting for the interpreter lock; let them have it
  // while they are joined.
  py::AllowThreads allow;
  // rt::close joins the pool threads, so holding the lock here could leave them blocked forever.
  rt::close();
  Py_RETURN_NONE;
}

PyMethodDef kInitLogging = {
    "init_logging", TOVIK_PY_METHOD(init_logging),
    METH_FASTCALL | METH_KEYWORDS,
    "init_logging(verbose)\n--\n\n"
    "Installs the core's log output on standard error, at DEBUG when `verbose` is true and INFO "
    "otherwise (TOVIK_LOG overrides the level). Safe to call more than once: later calls are no-ops "
    "once a global subscriber is set."};

PyMethodDef kInitLoggingOn = {
    "init_logging_on", TOVIK_PY_METHOD(init_logging_on),
    METH_FASTCALL | METH_KEYWORDS,
    "init_logging_on(fd, level)\n--\n\n"
    "Sends the core's log lines, without colour, to the file descriptor `fd` (a pipe whose reader "
    "hands them to Python's logging), at `level` (a level or filter directives; TOVIK_LOG overrides "
    "it). Replaces any earlier output, so that a later call changes the level."};

PyMethodDef kShutdown = {"_shutdown_runtime", TOVIK_PY_METHOD(shutdown_runtime), METH_NOARGS, nullptr};

// Runs _shutdown_runtime at interpreter exit. Any failure leaves a Python exception set and fails
// the module's exec.
int register_atexit(PyObject* module) {
  py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  py::Ref fn = py::Ref::steal(PyCFunction_NewEx(&kShutdown, nullptr, nullptr));
  if (!fn) return -1;
  py::Ref r = py::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  return r ? 0 : -1;
}

// The order matters. The exception types must exist before set_fault_type and before they are
// added to the module. rt::reopen runs before any object that uses the runtime is made. The Redis
// error mapping is installed before the bridge module is loaded.
int exec_module(PyObject* module) {
  if (init_exceptions() < 0) return -1;
  py::set_fault_type(tovik_error());
  rt::reopen();
  py::Ref type = py::Ref::steal(PyType_FromModuleAndSpec(module, core_type_spec(), nullptr));
  if (!type) return -1;
  if (PyModule_AddObjectRef(module, "TovikCore", type.get()) < 0) return -1;
  // The module's name becomes the functions' __module__.
  py::Ref name = py::Ref::steal(PyUnicode_FromString(PyModule_GetName(module)));
  py::Ref fn = py::Ref::steal(PyCFunction_NewEx(&kInitLogging, nullptr, name.get()));
  if (!fn || PyModule_AddObjectRef(module, "init_logging", fn.get()) < 0) return -1;
  py::Ref fn_on = py::Ref::steal(PyCFunction_NewEx(&kInitLoggingOn, nullptr, name.get()));
  if (!fn_on || PyModule_AddObjectRef(module, "init_logging_on", fn_on.get()) < 0) return -1;
  if (PyModule_AddObjectRef(module, "TovikError", tovik_error()) < 0) return -1;
  if (PyModule_AddObjectRef(module, "BrokerError", broker_error()) < 0) return -1;
  py::set_redis_error_setter(to_py_err);
  if (py::load_bridge_module(module) < 0) return -1;
  return register_atexit(module);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, TOVIK_PY_SLOT(exec_module)},
    {0, nullptr},
};

// An m_size of 0 means there is no per-module state. The exec slot does all the setup.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_core", "The native core of Tovik.", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tovik::lib

// Returns the definition rather than a module, which asks Python for multi-phase initialisation.
PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&tovik::lib::kModule); }
