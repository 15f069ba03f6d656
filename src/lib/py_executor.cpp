#include "lib/py_executor.hpp"

#include <new>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "platform/python/args.hpp"
#include "platform/python/guard.hpp"
#include "platform/runtime/submit.hpp"
#include "platform/runtime/waiter.hpp"

namespace tovik::lib {

using worker::ExecOutcome;
using worker::OutcomeKind;

namespace asio = boost::asio;
using py::Ref;
using OutcomeWaiter = std::shared_ptr<rt::Waiter<ExecOutcome>>;

struct PyExecutor::Captured {
  Ref callback;
  Ref context;
  Ref loop;
  Ref run_future;  // touched on the loop's thread only
  std::shared_ptr<rt::StopSignal> run_stop;
  // The loop's create_task is asyncio's own: with no task factory set, a
  // task can be made without the Python-level call.
  bool plain_loop = false;
};

namespace {

PyObject* g_ensure_future = nullptr;
PyObject* g_add_done_callback = nullptr;
PyObject* g_create_task = nullptr;
PyObject* g_result = nullptr;
PyObject* g_close = nullptr;
PyObject* g_cancelled = nullptr;
PyObject* g_is_closed = nullptr;
PyObject* g_is_running = nullptr;
PyObject* g_cancelled_error = nullptr;
PyObject* g_hook_type = nullptr;
PyObject* g_job_type = nullptr;
PyObject* g_task_type = nullptr;
PyObject* g_base_create_task = nullptr;
PyObject* g_loop_kwnames = nullptr;
PyObject* g_task_factory = nullptr;
PyObject* g_closed = nullptr;
PyObject* g_throw = nullptr;
PyObject* g_current_task = nullptr;
PyObject* g_future_exception = nullptr;

// "TypeName: text" of the pending exception, which is cleared.
std::string take_exception_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  std::string name = "Exception";
  if (t) {
    Ref n = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(t.get())));
    if (n) {
      if (const char* s = PyUnicode_AsUTF8(n.get())) name = s;
    }
  }
  std::string text;
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    if (s) {
      Py_ssize_t size = 0;
      if (const char* d = PyUnicode_AsUTF8AndSize(s.get(), &size)) text.assign(d, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return name + ": " + text;
}

void raised(const OutcomeWaiter& w, const std::string& text) {
  TOVIK_LOG(log::Level::Error, log::kCoreTarget, "tovik task raised: {}", text);
  w->complete(ExecOutcome::empty_failure());
}

void could_not_start(const OutcomeWaiter& w, const std::string& text) {
  TOVIK_LOG(log::Level::Error, log::kCoreTarget, "tovik executor could not start task: {}", text);
  w->complete(ExecOutcome::empty_failure());
}

// The task did not end: the worker's shutdown cut it short, and it goes
// back to its lane instead of being stored as finished.
void interrupted(const OutcomeWaiter& w, const std::string& task_id) {
  TOVIK_LOG(log::Level::Info, log::kCoreTarget, "tovik task {} was interrupted by the worker's shutdown", task_id);
  ExecOutcome out;
  out.kind = OutcomeKind::Interrupted;
  w->complete(std::move(out));
}

// True when `method` of `obj` answers True; an error counts as false.
bool answers(PyObject* obj, PyObject* method) {
  if (obj == nullptr) return false;
  Ref r = Ref::steal(PyObject_CallMethodNoArgs(obj, method));
  if (!r) {
    PyErr_Clear();
    return false;
  }
  return r.get() == Py_True;
}

// Whether a task cancelled now was cancelled by the worker's own shutdown:
// stop() or the end of a burst, the run's awaitable cancelled (Ctrl-C on
// asyncio.run cancels it before the other tasks), or a loop that no longer
// runs. Lock held.
bool shutting_down(const PyExecutor::Captured& c) {
  if (c.run_stop->fired()) return true;
  if (answers(c.run_future.get(), g_cancelled)) return true;
  return answers(c.loop.get(), g_is_closed) || (c.loop && !answers(c.loop.get(), g_is_running));
}

// The task ended with `value`: its outcome goes to the waiting consumer.
void ended_with(OutcomeWaiter w, PyObject* value) {
  ExecOutcome outcome;
  std::string error;
  if (!parse_outcome(value, outcome, error)) {
    TOVIK_LOG(log::Level::Error, log::kCoreTarget, "tovik executor returned an unreadable result: {}", error);
    w->complete(ExecOutcome::empty_failure());
    return;
  }
  // Handed over through the pool's submission queue: the outcomes of one
  // loop iteration then wake the pool once instead of once each.
  rt::submit([w = std::move(w), outcome = std::move(outcome)]() mutable { w->complete(std::move(outcome)); });
}

// The task ended with the pending exception, which is cleared. A
// cancellation is the task's own failure while the worker goes on.
void ended_raising(const OutcomeWaiter& w, const PyExecutor::Captured& c, const std::string& task_id) {
  // The exception is taken first: nothing may be called with it pending.
  const bool cancelled = PyErr_ExceptionMatches(g_cancelled_error) != 0;
  std::string text = take_exception_text();
  if (cancelled && shutting_down(c)) {
    interrupted(w, task_id);
  } else {
    raised(w, text);
  }
}

// What hears a task's end: the waiting consumer and the run it belongs to.
struct Ending {
  OutcomeWaiter waiter;
  std::shared_ptr<PyExecutor::Captured> captured;
  // The consumer's, read only while the waiter is held: it waits until then.
  const std::string* task_id;
};

// Done callback of a scheduled awaitable that is not a coroutine.
struct Hook {
  PyObject_HEAD
  Ending ending;
};

PyObject* hook_call(PyObject* self, PyObject* args, PyObject*) {
  auto* hook = reinterpret_cast<Hook*>(self);
  OutcomeWaiter w = std::move(hook->ending.waiter);
  if (!w || PyTuple_GET_SIZE(args) < 1) Py_RETURN_NONE;
  Ref value = Ref::steal(PyObject_CallMethodNoArgs(PyTuple_GET_ITEM(args, 0), g_result));
  if (!value) {
    ended_raising(w, *hook->ending.captured, *hook->ending.task_id);
  } else {
    ended_with(std::move(w), value.get());
  }
  Py_RETURN_NONE;
}

// Dropped still waiting: the loop let go of the awaitable (it was closed or
// stopped with the task pending), so the task never ended and this loop
// will run no other.
void dropped(OutcomeWaiter& w, const PyExecutor::Captured& c, const std::string& task_id) {
  if (!w) return;
  c.run_stop->fire();
  interrupted(w, task_id);
}

// Frees an object that carries `e`; a task whose end it never heard was dropped.
void free_with(PyObject* self, Ending& e) {
  dropped(e.waiter, *e.captured, *e.task_id);
  e.~Ending();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

void hook_dealloc(PyObject* self) { free_with(self, reinterpret_cast<Hook*>(self)->ending); }

PyType_Slot g_hook_slots[] = {
    {Py_tp_call, TOVIK_PY_SLOT(hook_call)},
    {Py_tp_dealloc, TOVIK_PY_SLOT(hook_dealloc)},
    {0, nullptr},
};
PyType_Spec g_hook_spec = {"tovik._tovik_bridge.TaskHook", sizeof(Hook), 0, Py_TPFLAGS_DEFAULT, g_hook_slots};

// The coroutine the worker's callback returns, wrapped so that its task's
// end is heard as the coroutine returns or raises, in the step that ends
// it, instead of through a done callback: that would cost a scheduled
// callback on the loop per task. Everything else goes to the coroutine.
struct JobCoro {
  PyObject_HEAD
  PyObject* inner;
  Ending ending;
};

JobCoro* as_job(PyObject* self) { return reinterpret_cast<JobCoro*>(self); }

// The coroutine returned `value`.
void job_returned(JobCoro* j, PyObject* value) {
  OutcomeWaiter w = std::move(j->ending.waiter);
  if (w) ended_with(std::move(w), value);
}

// Has the task's exception read once it is stored, as the done callback
// that reported it used to: asyncio logs a task's exception nobody read.
void retrieve_later(const PyExecutor::Captured& c) {
  Ref task = Ref::steal(PyObject_CallOneArg(g_current_task, c.loop.get()));
  if (task && task.get() != Py_None) {
    Ref added = Ref::steal(PyObject_CallMethodOneArg(task.get(), g_add_done_callback, g_future_exception));
  }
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
  const bool cancelled = PyErr_ExceptionMatches(g_cancelled_error) != 0;
  if (!cancelled && PyErr_ExceptionMatches(PyExc_Exception)) {
    ended_raising(w, *j->ending.captured, *j->ending.task_id);
    return true;
  }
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

PySendResult job_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  JobCoro* j = as_job(self);
  if (j->inner == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  const PySendResult r = PyIter_Send(j->inner, arg, result);
  if (r == PYGEN_RETURN) job_returned(j, *result);
  if (r != PYGEN_ERROR || !job_raised(j)) return r;
  *result = Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// A return value as the StopIteration that carries it; steals `value`.
PyObject* stop_with(PyObject* value) {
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
  PyObject* yielded = PyObject_Call(method.get(), args, nullptr);
  if (yielded != nullptr) return yielded;
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
    if (job_raised(j)) PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  // The coroutine returned: its value is in the StopIteration, which goes
  // on to the task as it came.
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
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
  return PyObject_CallMethodNoArgs(j->inner, g_close);
}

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

bool init_names() {
  if (g_job_type != nullptr) return true;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  g_ensure_future = PyObject_GetAttrString(asyncio.get(), "ensure_future");
  if (g_ensure_future == nullptr) return false;
  g_add_done_callback = PyUnicode_InternFromString("add_done_callback");
  g_create_task = PyUnicode_InternFromString("create_task");
  g_result = PyUnicode_InternFromString("result");
  g_close = PyUnicode_InternFromString("close");
  g_cancelled = PyUnicode_InternFromString("cancelled");
  g_is_closed = PyUnicode_InternFromString("is_closed");
  g_is_running = PyUnicode_InternFromString("is_running");
  g_task_factory = PyUnicode_InternFromString("_task_factory");
  g_closed = PyUnicode_InternFromString("_closed");
  g_throw = PyUnicode_InternFromString("throw");
  g_loop_kwnames = Py_BuildValue("(s)", "loop");
  if (g_loop_kwnames == nullptr) return false;
  g_cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");
  if (g_cancelled_error == nullptr) return false;
  g_task_type = PyObject_GetAttrString(asyncio.get(), "Task");
  if (g_task_type == nullptr) return false;
  g_current_task = PyObject_GetAttrString(asyncio.get(), "current_task");
  if (g_current_task == nullptr) return false;
  g_future_exception = PyObject_GetAttrString(g_task_type, "exception");
  if (g_future_exception == nullptr) return false;
  Ref base_loop = Ref::steal(PyObject_GetAttrString(asyncio.get(), "BaseEventLoop"));
  if (!base_loop) return false;
  g_base_create_task = PyObject_GetAttr(base_loop.get(), g_create_task);
  if (g_base_create_task == nullptr) return false;
  g_hook_type = PyType_FromSpec(&g_hook_spec);
  if (g_hook_type == nullptr) return false;
  g_job_type = PyType_FromSpec(&g_job_spec);
  return g_job_type != nullptr;
}

// Whether `loop` is asyncio's own with no task factory, open: its
// create_task would only make an asyncio.Task. Errors count as no.
bool plain_now(PyObject* loop) {
  Ref factory = Ref::steal(PyObject_GetAttr(loop, g_task_factory));
  Ref closed = factory ? Ref::steal(PyObject_GetAttr(loop, g_closed)) : Ref();
  if (!factory || !closed) {
    PyErr_Clear();
    return false;
  }
  return factory.get() == Py_None && closed.get() == Py_False;
}

// The task that runs `coro` on the captured loop; null with an exception
// set.
PyObject* make_task(const PyExecutor::Captured& c, PyObject* coro) {
  if (c.plain_loop && plain_now(c.loop.get())) {
    PyObject* args[] = {coro, c.loop.get()};
    return PyObject_Vectorcall(g_task_type, args, 1, g_loop_kwnames);
  }
  return PyObject_CallMethodOneArg(c.loop.get(), g_create_task, coro);
}

class ExecRequest final : public py::Completion {
 public:
  ExecRequest(std::shared_ptr<PyExecutor::Captured> captured, const std::string* task_id, const std::string* payload,
              std::int64_t tries, bool aborted, OutcomeWaiter waiter)
      : captured_(std::move(captured)),
        task_id_(task_id),
        payload_(payload),
        tries_(tries),
        aborted_(aborted),
        waiter_(std::move(waiter)) {}

  void deliver() override {
    Ref id = Ref::steal(PyUnicode_DecodeUTF8(task_id_->data(), static_cast<Py_ssize_t>(task_id_->size()), "surrogateescape"));
    Ref payload = Ref::steal(PyBytes_FromStringAndSize(payload_->data(), static_cast<Py_ssize_t>(payload_->size())));
    Ref tries = Ref::steal(PyLong_FromLongLong(tries_));
    if (!id || !payload || !tries) {
      could_not_start(waiter_, take_exception_text());
      return;
    }
    PyObject* args[] = {id.get(), payload.get(), tries.get(), aborted_ ? Py_True : Py_False};
    if (PyContext_Enter(captured_->context.get()) < 0) {
      could_not_start(waiter_, take_exception_text());
      return;
    }
    Ref awaitable = Ref::steal(PyObject_Vectorcall(captured_->callback.get(), args, 4, nullptr));
    if (!awaitable) {
      std::string text = take_exception_text();
      PyContext_Exit(captured_->context.get());
      could_not_start(waiter_, text);
      return;
    }
    // Scheduled within the captured context: the task copies it. A
    // coroutine, what the worker's callback returns, goes straight to the
    // captured loop (ensure_future would look that loop up again per job),
    // wrapped so that its end is heard without a done callback.
    if (PyCoro_CheckExact(awaitable.get()) && captured_->loop) {
      schedule_coroutine(std::move(awaitable));
      return;
    }
    Ref future = Ref::steal(PyObject_CallOneArg(g_ensure_future, awaitable.get()));
    PyContext_Exit(captured_->context.get());
    if (!future) {
      raised(waiter_, take_exception_text());
      return;
    }
    auto* tp = reinterpret_cast<PyTypeObject*>(g_hook_type);
    Ref hook = Ref::steal(tp->tp_alloc(tp, 0));
    if (!hook) {
      could_not_start(waiter_, take_exception_text());
      return;
    }
    auto* h = reinterpret_cast<Hook*>(hook.get());
    new (&h->ending) Ending{std::move(waiter_), captured_, task_id_};
    Ref added = Ref::steal(PyObject_CallMethodOneArg(future.get(), g_add_done_callback, hook.get()));
    if (!added) {
      // The task runs but its end cannot be heard: a failure to start it,
      // not an interruption, whatever the hook would say when dropped.
      waiter_ = std::move(h->ending.waiter);
      could_not_start(waiter_, take_exception_text());
    }
  }

  // The loop went away before the task reached it: it never started.
  void abandon() override {
    captured_->run_stop->fire();
    interrupted(waiter_, *task_id_);
  }

 private:
  // In the captured context, which deliver() entered and this leaves.
  void schedule_coroutine(Ref coro) {
    auto* tp = reinterpret_cast<PyTypeObject*>(g_job_type);
    Ref job = Ref::steal(tp->tp_alloc(tp, 0));
    if (!job) {
      std::string text = take_exception_text();
      PyContext_Exit(captured_->context.get());
      close_coroutine(coro.get());
      could_not_start(waiter_, text);
      return;
    }
    auto* j = as_job(job.get());
    j->inner = coro.new_ref();
    new (&j->ending) Ending{std::move(waiter_), captured_, task_id_};
    Ref task = Ref::steal(make_task(*captured_, job.get()));
    PyContext_Exit(captured_->context.get());
    if (!task) {
      // Never started: the waiter goes back so that the wrapper, dropped,
      // does not take it for a task the loop let go of.
      std::string text = take_exception_text();
      waiter_ = std::move(j->ending.waiter);
      close_coroutine(coro.get());
      raised(waiter_, text);
    }
  }

  static void close_coroutine(PyObject* coro) {
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(coro, g_close));
    PyErr_Clear();
  }

  std::shared_ptr<PyExecutor::Captured> captured_;
  // The consumer keeps both until completion.
  const std::string* task_id_;
  const std::string* payload_;
  std::int64_t tries_;
  bool aborted_;
  OutcomeWaiter waiter_;
};

// item `i` of `value` by indexing, or null with an exception set.
Ref item(PyObject* value, Py_ssize_t i) {
  // The worker's outcomes are plain tuples: read in place, with no index
  // object built per item.
  if (PyTuple_CheckExact(value)) {
    if (i < PyTuple_GET_SIZE(value)) return Ref::borrow(PyTuple_GET_ITEM(value, i));
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return Ref();
  }
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  if (!index) return Ref();
  return Ref::steal(PyObject_GetItem(value, index.get()));
}

std::string exception_message() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  std::string text = "unknown error";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    if (s) {
      if (const char* d = PyUnicode_AsUTF8(s.get())) text = d;
    }
  }
  PyErr_Clear();
  return text;
}

}  // namespace

bool parse_outcome(PyObject* value, ExecOutcome& out, std::string& error) {
  Ref code = item(value, 0);
  std::optional<std::int64_t> c;
  if (code) c = py::to_i64(code.get(), "item 0");
  if (!c) {
    error = exception_message();
    return false;
  }
  Ref result = item(value, 1);
  std::optional<std::string> r;
  if (result) r = py::to_bytes(result.get(), "item 1");
  if (!r) {
    error = exception_message();
    return false;
  }
  Ref delay = item(value, 2);
  std::optional<std::int64_t> d;
  if (delay) d = py::to_i64(delay.get(), "item 2");
  if (!d) {
    error = exception_message();
    return false;
  }
  out.kind = worker::kind_of(*c, *d);
  out.delay_ms = *d;
  out.result = std::move(*r);
  out.task_name.clear();
  Ref name = item(value, 3);
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &size)) out.task_name.assign(s, static_cast<std::size_t>(size));
  }
  out.step.clear();
  // Only a workflow's jobs report a fifth item.
  if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) > 4) {
    PyObject* step = PyTuple_GET_ITEM(value, 4);
    Py_ssize_t size = 0;
    if (PyUnicode_Check(step)) {
      if (const char* s = PyUnicode_AsUTF8AndSize(step, &size)) out.step.assign(s, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return true;
}

std::shared_ptr<PyExecutor> PyExecutor::create(PyObject* callback, std::shared_ptr<rt::StopSignal> run_stop) {
  if (!init_names()) return nullptr;
  Ref loop;
  auto bridge = py::running_loop_bridge(&loop);
  if (!bridge) return nullptr;
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  auto exec = std::make_shared<PyExecutor>();
  bool plain = false;
  if (loop) {
    Ref create = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop.get())), g_create_task));
    if (!create) PyErr_Clear();
    plain = create.get() == g_base_create_task;
  }
  exec->captured_ = std::make_shared<Captured>(
      Captured{Ref::borrow(callback), std::move(context), std::move(loop), Ref(), std::move(run_stop), plain});
  exec->bridge_ = std::move(bridge);
  return exec;
}

void PyExecutor::watch_run(PyObject* run_future) { captured_->run_future = Ref::borrow(run_future); }

asio::awaitable<ExecOutcome> PyExecutor::execute(const std::string& task_id, const std::string& payload, std::int64_t tries,
                                                 bool aborted) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ExecOutcome)>(
      [captured = captured_, bridge = bridge_, id = &task_id, payload = &payload, tries,
       aborted](auto handler) mutable {
        auto waiter = rt::make_waiter<ExecOutcome>(std::move(handler));
        py::post_to_loop(bridge, std::make_unique<ExecRequest>(std::move(captured), id, payload, tries,
                                                               aborted, std::move(waiter)));
      },
      asio::use_awaitable);
}

}  // namespace tovik::lib
