// The TovikCore type: construction, the worker settings as properties, and
// the method table assembled from the operation families.
#include <vector>

#include "lib/core.hpp"
#include "lib/ops.hpp"
#include "platform/python/args.hpp"

#include <structmember.h>

namespace tovik::lib {
namespace {

// Builds the Core before allocating the Python object, so a rejected config allocates nothing and
// leaves build_core's exception set. The single argument may be passed by position or as the
// keyword "config".
PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"config", nullptr};
  PyObject* config = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:TovikCore", const_cast<char**>(kwlist), &config)) {
    return nullptr;
  }
  auto core = build_core(config);
  if (!core) return nullptr;
  // If allocation fails, the unique_ptr still owns the Core and frees it on return; ownership
  // passes to the object only after tp_alloc succeeds.
  auto* self = reinterpret_cast<CoreObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->core = core.release();
  self->weakrefs = nullptr;
  return reinterpret_cast<PyObject*>(self);
}

void core_dealloc(PyObject* obj) {
  auto* self = reinterpret_cast<CoreObject*>(obj);
  PyTypeObject* tp = Py_TYPE(obj);
  if (self->weakrefs != nullptr) PyObject_ClearWeakRefs(obj);
  // In a child made by fork(), this first swaps out and abandons the members tied to the parent's
  // run time, so the delete below never runs their destructors. In the process that made the
  // object it returns at once.
  if (self->core != nullptr) self->core->follow_fork();
  delete self->core;
  self->core = nullptr;
  tp->tp_free(obj);
  // An instance of a type made from a spec holds a reference to its type, which is released last.
  Py_DECREF(tp);
}

PyObject* get_worker_id(PyObject* self, void*) {
  const auto& id = core_of(self).config.worker_id;
  // surrogateescape lets a worker_id holding bytes that are not valid UTF-8 come back as lone
  // surrogates instead of raising.
  return PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "surrogateescape");
}
PyObject* get_concurrency(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(core_of(self).config.concurrency);
}
PyObject* get_prefetch(PyObject* self, void*) { return PyLong_FromLongLong(core_of(self).config.prefetch); }
PyObject* get_idle_timeout_ms(PyObject* self, void*) {
  return PyLong_FromLongLong(core_of(self).config.idle_timeout_ms);
}
PyObject* get_poll_block_ms(PyObject* self, void*) {
  return PyLong_FromLongLong(core_of(self).config.poll_block_ms);
}
PyObject* get_result_ttl_ms(PyObject* self, void*) {
  return PyLong_FromLongLong(core_of(self).config.result_ttl_ms);
}
PyObject* get_reconnect_timeout_ms(PyObject* self, void*) {
  return PyLong_FromLongLong(core_of(self).config.reconnect_timeout_ms);
}
PyObject* get_abort_confirmations(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(core_of(self).aborts->confirmations());
}
PyObject* get_burst(PyObject* self, void*) { return PyBool_FromLong(core_of(self).config.burst ? 1 : 0); }
// A null value means `del obj.burst`; the attribute can be replaced but never removed.
int set_burst(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute 'burst'");
    return -1;
  }
  // "value" names the argument in the conversion error message.
  auto b = py::to_bool(value, "value");
  if (!b) return -1;
  // Used by the next run; a running worker copied the settings at start.
  core_of(self).config.burst = *b;
  return 0;
}

// Only burst has a setter; the other settings are fixed once the object is built.
PyGetSetDef kGetSet[] = {
    {"worker_id", &py::Guard<&get_worker_id>::call, nullptr, "Consumer name and heartbeat identity of this worker.",
     nullptr},
    {"concurrency", &py::Guard<&get_concurrency>::call, nullptr, "Number of tasks the worker runs at once.", nullptr},
    {"prefetch", &py::Guard<&get_prefetch>::call, nullptr, "Most tasks the worker holds ahead.", nullptr},
    {"idle_timeout_ms", &py::Guard<&get_idle_timeout_ms>::call, nullptr,
     "Idle time after which another worker may take over an unacknowledged task.", nullptr},
    {"poll_block_ms", &py::Guard<&get_poll_block_ms>::call, nullptr, "Block time of the worker's blocking read.",
     nullptr},
    {"result_ttl_ms", &py::Guard<&get_result_ttl_ms>::call, nullptr, "Time to live of stored results.", nullptr},
    {"reconnect_timeout_ms", &py::Guard<&get_reconnect_timeout_ms>::call, nullptr,
     "How long a running worker waits for Redis to come back before its run fails.", nullptr},
    {"abort_confirmations", &py::Guard<&get_abort_confirmations>::call, nullptr,
     "How often the server confirmed the abort listener's subscription: 0 before the first next_abort, then one "
     "more after each renewal of a lost connection (aborts announced meanwhile reached no one).",
     nullptr},
    {"burst", &py::Guard<&get_burst>::call, &py::Guard<&set_burst>::call,
     "Whether the next run stops by itself once the queue is drained.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Accepts no arguments, positional or keyword. It fires this object's current stop signal. In a
// forked child, follow_fork gives the object a fresh signal, so a stop fired there does not reach
// the parent's signal.
PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::parse_args("stop", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
  core_of(self).stop->fire();
  Py_RETURN_NONE;
}

PyMethodDef kCoreMethods[] = {
    {"stop", TOVIK_PY_METHOD(stop), METH_FASTCALL | METH_KEYWORDS,
     "stop($self)\n--\n\nTells a running worker to stop; the signal is never re-armed."},
    {nullptr, nullptr, 0, nullptr},
};

// Copies each family's entries up to its null sentinel, then ends the whole list with a single
// sentinel. Families are copied in the order listed.
std::vector<PyMethodDef> all_methods() {
  std::vector<PyMethodDef> out;
  for (PyMethodDef* family : {kEnqueueMethods, kResultMethods, kJobRecordMethods, kAbortMethods, kDeadMethods,
                               kMaintenanceMethods, kOverviewMethods, kWorkerMethods, kReleaseMethods, kProgressMethods,
                               kWorkflowMethods, kCoreMethods, kLimitsMethods}) {
    for (PyMethodDef* m = family; m->ml_name != nullptr; ++m) out.push_back(*m);
  }
  out.push_back({nullptr, nullptr, 0, nullptr});
  return out;
}

// Gives Python the offset of the weakref list, so instances can be weakly referenced. core_dealloc
// clears that list.
PyMemberDef kMembers[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoreObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyType_Spec* core_type_spec() {
  // Static, so the table is built once and its storage outlives the type that points into it.
  static std::vector<PyMethodDef> methods = all_methods();
  static PyType_Slot slots[] = {
      {Py_tp_new, TOVIK_PY_SLOT(core_new)},
      {Py_tp_dealloc, TOVIK_PY_SLOT(core_dealloc)},
      {Py_tp_methods, methods.data()},
      {Py_tp_getset, kGetSet},
      {Py_tp_members, kMembers},
      {Py_tp_doc, const_cast<char*>(
                      "TovikCore(config)\n--\n\n"
                      "The native core of one Tovik application: enqueues, works and inspects the tasks of "
                      "one queue in Redis. `config` is a dict of settings; nothing connects until the "
                      "first operation.")},
      {0, nullptr},
  };
  // IMMUTABLETYPE stops Python code from setting attributes on the type itself. Instances are
  // exactly a CoreObject, with no per-item size.
  static PyType_Spec type_spec = {"tovik.core.TovikCore", sizeof(CoreObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return &type_spec;
}

}  // namespace tovik::lib
