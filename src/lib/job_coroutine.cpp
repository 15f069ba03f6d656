/*
 * Implements two Python types that report how a task ended to the OutcomeWaiter held in an Ending.
 * JobCoroutine wraps a coroutine, passes send, throw and close on to it, and reports the outcome
 * in the same step that returns or raises. TaskHook is a callable used as a done callback; it
 * reads the future's result instead. Each reporting path moves the waiter out before using it, so
 * an outcome is reported at most once. An ordinary exception is reported and then turned into a
 * return of None, while cancellations and other BaseExceptions still propagate. init_ending_types
 * must succeed before either type is used.
 */
#include "lib/job_coroutine.hpp"

#include <utility>

#include "platform/python/guard.hpp"

namespace tovik::lib {

using py::Ref;

namespace {

// Interned method names and asyncio objects, filled by init_ending_types and never released.
PyObject* g_result = nullptr;
PyObject* g_throw = nullptr;
PyObject* g_current_task = nullptr;
PyObject* g_future_exception = nullptr;
PyObject* g_hook_type = nullptr;
PyObject* g_job_type = nullptr;

// Called with the finished future as its first argument. Taking the waiter first makes later
// calls, or a call with no arguments, return None without reporting anything.
PyObject* hook_call(PyObject* self, PyObject* args, PyObject*) {
  auto* hook = reinterpret_cast<Hook*>(self);
  OutcomeWaiter w = std::move(hook->ending.waiter);
  if (!w || PyTuple_GET_SIZE(args) < 1) Py_RETURN_NONE;
  // The future's result() either gives the value or raises its exception, which is left pending
  // for ended_raising.
  Ref value = Ref::steal(PyObject_CallMethodNoArgs(PyTuple_GET_ITEM(args, 0), g_result));
  if (!value) {
    ended_raising(w, *hook->ending.captured, *hook->ending.task_id);
  } else {
    ended_with(std::move(w), value.get());
  }
  Py_RETURN_NONE;
}

void hook_dealloc(PyObject* self) { free_with(self, reinterpret_cast<Hook*>(self)->ending); }

PyType_Slot g_hook_slots[] = {
    {Py_tp_call, TOVIK_PY_SLOT(hook_call)},
    {Py_tp_dealloc, TOVIK_PY_SLOT(hook_dealloc)},
    {0, nullptr},
};
PyType_Spec g_hook_spec = {"tovik._tovik_bridge.TaskHook", sizeof(Hook), 0, Py_TPFLAGS_DEFAULT, g_hook_slots};

// Only valid for objects of the JobCoroutine type, whose layout is JobCoro.
JobCoro* as_job(PyObject* self) { return reinterpret_cast<JobCoro*>(self); }

// The coroutine returned `value`.
void job_returned(JobCoro* j, PyObject* value) {
  OutcomeWaiter w = std::move(j->ending.waiter);
  if (w) ended_with(std::move(w), value);
}

// Has the task's exception read once it is stored, as the done callback
// that reported it used to: asyncio logs a task's exception nobody read.
void retrieve_later(const PyExecutor::Captured& c) {
  // Looks up the task running on the captured loop. A task's own done callbacks run after it
  // finishes, so Task.exception is called on the finished task and marks its exception as read.
  Ref task = Ref::steal(PyObject_CallOneArg(g_current_task, c.loop.get()));
  if (task && task.get() != Py_None) {
    Ref added = Ref::steal(PyObject_CallMethodOneArg(task.get(), ending_names().add_done_callback, g_future_exception));
  }
  // Every failure here is dropped: this step only keeps asyncio from logging, and the caller's
  // exception must stay as it was.
  PyErr_Clear();
}

// The coroutine raised the pending exception. An ordinary exception is
// reported and taken: the task ends with None, and nobody is left to read
// its exception. A cancellation, and what stops the loop itself
// (KeyboardInterrupt, SystemExit), stay pending for the task. Returns
// whether the exception was taken.
bool job_raised(JobCoro* j) {
  OutcomeWaiter w = std::move(j->ending.waiter);
  if (!w) return false;
  // CancelledError is checked on its own so it is never taken, whatever its base class.
  const bool cancelled = PyErr_ExceptionMatches(ending_names().cancelled_error) != 0;
  if (!cancelled && PyErr_ExceptionMatches(PyExc_Exception)) {
    ended_raising(w, *j->ending.captured, *j->ending.task_id);
    return true;
  }
  // Each of type, exc and tb gets one extra reference. The first restore gives ended_raising a
  // pending exception and one set of references. The second restore puts the same exception back
  // with the kept set, so the task still sees it.
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  Py_XINCREF(type);
  Py_XINCREF(exc);
  Py_XINCREF(tb);
  PyErr_Restore(type, exc, tb);
  ended_raising(w, *j->ending.captured, *j->ending.task_id);
  if (!cancelled) retrieve_later(*j->ending.captured);
  PyErr_Restore(type, exc, tb);
  return false;
}

// A JobCoro whose inner was cleared has already been torn down and refuses to run.
PySendResult job_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  JobCoro* j = as_job(self);
  if (j->inner == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  const PySendResult r = PyIter_Send(j->inner, arg, result);
  // A return is reported, and the value still goes back to the caller in *result.
  if (r == PYGEN_RETURN) job_returned(j, *result);
  // An error that job_raised takes becomes a return of None, so the task ends normally.
  if (r != PYGEN_ERROR || !job_raised(j)) return r;
  *result = Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// A return value as the StopIteration that carries it; steals `value`.
PyObject* stop_with(PyObject* value) {
  // A value of None needs no StopIteration instance. Any other value is wrapped in an instance
  // first, so that the value itself becomes StopIteration.value; if building the instance fails,
  // that error is left pending.
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
  } else {
    Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
  }
  Py_DECREF(value);
  return nullptr;
}

PyObject* job_send(PyObject* self, PyObject* arg) {
  PyObject* result = nullptr;
  const PySendResult r = job_am_send(self, arg, &result);
  if (r == PYGEN_RETURN) return stop_with(result);
  // PYGEN_ERROR leaves the exception set and yields null.
  return r == PYGEN_NEXT ? result : nullptr;
}

PyObject* job_iternext(PyObject* self) { return job_send(self, Py_None); }

PyObject* job_throw(PyObject* self, PyObject* args) {
  JobCoro* j = as_job(self);
  if (j->inner == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return nullptr;
  }
  Ref method = Ref::steal(PyObject_GetAttr(j->inner, g_throw));
  if (!method) return nullptr;
  // The inner coroutine's throw gets the caller's arguments as they are.
  PyObject* yielded = PyObject_Call(method.get(), args, nullptr);
  if (yielded != nullptr) return yielded;
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
    // An ordinary exception that was taken must surface as a plain StopIteration, which is the
    // task's None result.
    if (job_raised(j)) PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  // The coroutine returned: its value is in the StopIteration, which goes
  // on to the task as it came.
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  // A missing or unreadable value attribute counts as a return of None.
  Ref value = exc != nullptr ? Ref::steal(PyObject_GetAttrString(exc, "value")) : Ref::borrow(Py_None);
  if (!value) {
    PyErr_Clear();
    value = Ref::borrow(Py_None);
  }
  job_returned(j, value.get());
  PyErr_Restore(type, exc, tb);
  return nullptr;
}

PyObject* job_close(PyObject* self, PyObject*) {
  JobCoro* j = as_job(self);
  if (j->inner == nullptr) Py_RETURN_NONE;
  // Closing does not report an outcome. The Ending's waiter is left in place.
  return PyObject_CallMethodNoArgs(j->inner, ending_names().close);
}

// The object is its own iterator, as the coroutine protocol expects of an awaitable.
PyObject* job_await(PyObject* self) { return Py_NewRef(self); }

// What debugging tools read of a coroutine (a task's repr and stack) is
// the wrapped one's.
PyObject* job_forward(PyObject* self, void* name) {
  JobCoro* j = as_job(self);
  if (j->inner == nullptr) Py_RETURN_NONE;
  return PyObject_GetAttrString(j->inner, static_cast<const char*>(name));
}

int job_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_job(self)->inner);
  // The type is created from a spec, so it is a heap type. Each instance holds a reference to it
  // that the collector must see.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int job_clear(PyObject* self) {
  Py_CLEAR(as_job(self)->inner);
  return 0;
}

void job_dealloc(PyObject* self) {
  JobCoro* j = as_job(self);
  PyObject_GC_UnTrack(self);
  // The inner coroutine is taken out before free_with and released only after it, so its teardown
  // never sees a half-freed wrapper.
  PyObject* inner = std::exchange(j->inner, nullptr);
  free_with(self, j->ending);
  Py_XDECREF(inner);
}

PyMethodDef g_job_methods[] = {
    {"send", TOVIK_PY_METHOD(job_send), METH_O, nullptr},
    {"throw", TOVIK_PY_METHOD(job_throw), METH_VARARGS, nullptr},
    {"close", TOVIK_PY_METHOD(job_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Each array is both the attribute name and the closure passed to job_forward.
char g_cr_frame[] = "cr_frame", g_cr_await[] = "cr_await", g_cr_code[] = "cr_code", g_cr_running[] = "cr_running",
     g_qualname[] = "__qualname__", g_name[] = "__name__";
PyGetSetDef g_job_getset[] = {
    {g_cr_frame, &py::Guard<&job_forward>::call, nullptr, nullptr, g_cr_frame},
    {g_cr_await, &py::Guard<&job_forward>::call, nullptr, nullptr, g_cr_await},
    {g_cr_code, &py::Guard<&job_forward>::call, nullptr, nullptr, g_cr_code},
    {g_cr_running, &py::Guard<&job_forward>::call, nullptr, nullptr, g_cr_running},
    {g_qualname, &py::Guard<&job_forward>::call, nullptr, nullptr, g_qualname},
    {g_name, &py::Guard<&job_forward>::call, nullptr, nullptr, g_name},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_job_slots[] = {
    {Py_am_send, TOVIK_PY_SLOT(job_am_send)},
    {Py_am_await, TOVIK_PY_SLOT(job_await)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, TOVIK_PY_SLOT(job_iternext)},
    {Py_tp_methods, g_job_methods},
    {Py_tp_getset, g_job_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(&job_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&job_clear)},
    {Py_tp_dealloc, TOVIK_PY_SLOT(job_dealloc)},
    {0, nullptr},
};
PyType_Spec g_job_spec = {"tovik._tovik_bridge.JobCoroutine", sizeof(JobCoro), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, g_job_slots};
}  // namespace

bool init_ending_types() {
  // g_job_type is set last, so it marks full success. A failed call leaves it null, and the next
  // call runs the whole setup again.
  if (g_job_type != nullptr) return true;
  if (!init_ending_names()) return false;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  g_result = PyUnicode_InternFromString("result");
  g_throw = PyUnicode_InternFromString("throw");
  if (g_result == nullptr || g_throw == nullptr) return false;
  g_current_task = PyObject_GetAttrString(asyncio.get(), "current_task");
  if (g_current_task == nullptr) return false;
  Ref task_type = Ref::steal(PyObject_GetAttrString(asyncio.get(), "Task"));
  if (!task_type) return false;
  // An unbound method. retrieve_later adds it as a done callback, so it is called with the task.
  g_future_exception = PyObject_GetAttrString(task_type.get(), "exception");
  if (g_future_exception == nullptr) return false;
  g_hook_type = PyType_FromSpec(&g_hook_spec);
  if (g_hook_type == nullptr) return false;
  g_job_type = PyType_FromSpec(&g_job_spec);
  return g_job_type != nullptr;
}

// Null until init_ending_types has succeeded.
PyTypeObject* job_coroutine_type() { return reinterpret_cast<PyTypeObject*>(g_job_type); }
PyTypeObject* task_hook_type() { return reinterpret_cast<PyTypeObject*>(g_hook_type); }

}  // namespace tovik::lib
