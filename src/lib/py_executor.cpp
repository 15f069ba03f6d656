#include "lib/py_executor.hpp"

#include <new>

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

// Done callback of the scheduled awaitable.
struct Hook {
  PyObject_HEAD
  OutcomeWaiter waiter;
  std::shared_ptr<PyExecutor::Captured> captured;
  std::string task_id;
};

PyObject* hook_call(PyObject* self, PyObject* args, PyObject*) {
  auto* hook = reinterpret_cast<Hook*>(self);
  OutcomeWaiter w = std::move(hook->waiter);
  if (!w || PyTuple_GET_SIZE(args) < 1) Py_RETURN_NONE;
  Ref value = Ref::steal(PyObject_CallMethodNoArgs(PyTuple_GET_ITEM(args, 0), g_result));
  if (!value) {
    // A cancellation is the task's own failure while the worker goes on.
    // The exception is taken first: nothing may be called with it pending.
    const bool cancelled = PyErr_ExceptionMatches(g_cancelled_error) != 0;
    std::string text = take_exception_text();
    if (cancelled && shutting_down(*hook->captured)) {
      interrupted(w, hook->task_id);
    } else {
      raised(w, text);
    }
    Py_RETURN_NONE;
  }
  ExecOutcome outcome;
  std::string error;
  if (!parse_outcome(value.get(), outcome, error)) {
    TOVIK_LOG(log::Level::Error, log::kCoreTarget, "tovik executor returned an unreadable result: {}", error);
    w->complete(ExecOutcome::empty_failure());
  } else {
    // Handed over through the pool's submission queue: the outcomes of one
    // loop iteration then wake the pool once instead of once each.
    rt::submit([w = std::move(w), outcome = std::move(outcome)]() mutable { w->complete(std::move(outcome)); });
  }
  Py_RETURN_NONE;
}

void hook_dealloc(PyObject* self) {
  auto* hook = reinterpret_cast<Hook*>(self);
  // Dropped without being called: the loop let go of the awaitable (it was
  // closed or stopped with the task pending), so the task never ended and
  // this loop will run no other.
  if (hook->waiter) {
    hook->captured->run_stop->fire();
    interrupted(hook->waiter, hook->task_id);
  }
  hook->waiter.~OutcomeWaiter();
  hook->captured.~shared_ptr();
  hook->task_id.~basic_string();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyType_Slot g_hook_slots[] = {
    {Py_tp_call, TOVIK_PY_SLOT(hook_call)},
    {Py_tp_dealloc, TOVIK_PY_SLOT(hook_dealloc)},
    {0, nullptr},
};
PyType_Spec g_hook_spec = {"tovik._tovik_bridge.TaskHook", sizeof(Hook), 0, Py_TPFLAGS_DEFAULT, g_hook_slots};

bool init_names() {
  if (g_hook_type != nullptr) return true;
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
  g_cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");
  if (g_cancelled_error == nullptr) return false;
  g_hook_type = PyType_FromSpec(&g_hook_spec);
  return g_hook_type != nullptr;
}

class ExecRequest final : public py::Completion {
 public:
  ExecRequest(std::shared_ptr<PyExecutor::Captured> captured, std::string task_id, const std::string* payload,
              std::int64_t tries, bool aborted, OutcomeWaiter waiter)
      : captured_(std::move(captured)),
        task_id_(std::move(task_id)),
        payload_(payload),
        tries_(tries),
        aborted_(aborted),
        waiter_(std::move(waiter)) {}

  void deliver() override {
    Ref id = Ref::steal(PyUnicode_DecodeUTF8(task_id_.data(), static_cast<Py_ssize_t>(task_id_.size()), "surrogateescape"));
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
    // captured loop: ensure_future would look that loop up again per job.
    Ref future = Ref::steal(PyCoro_CheckExact(awaitable.get()) && captured_->loop
                                ? PyObject_CallMethodOneArg(captured_->loop.get(), g_create_task, awaitable.get())
                                : PyObject_CallOneArg(g_ensure_future, awaitable.get()));
    PyContext_Exit(captured_->context.get());
    if (!future) {
      std::string text = take_exception_text();
      if (PyCoro_CheckExact(awaitable.get())) {
        Ref closed = Ref::steal(PyObject_CallMethodNoArgs(awaitable.get(), g_close));
        PyErr_Clear();
      }
      raised(waiter_, text);
      return;
    }
    auto* tp = reinterpret_cast<PyTypeObject*>(g_hook_type);
    Ref hook = Ref::steal(tp->tp_alloc(tp, 0));
    if (!hook) {
      could_not_start(waiter_, take_exception_text());
      return;
    }
    auto* h = reinterpret_cast<Hook*>(hook.get());
    new (&h->waiter) OutcomeWaiter(std::move(waiter_));
    new (&h->captured) std::shared_ptr<PyExecutor::Captured>(captured_);
    new (&h->task_id) std::string(task_id_);
    Ref added = Ref::steal(PyObject_CallMethodOneArg(future.get(), g_add_done_callback, hook.get()));
    if (!added) {
      // The task runs but its end cannot be heard: a failure to start it,
      // not an interruption, whatever the hook would say when dropped.
      waiter_ = std::move(h->waiter);
      could_not_start(waiter_, take_exception_text());
    }
  }

  // The loop went away before the task reached it: it never started.
  void abandon() override {
    captured_->run_stop->fire();
    interrupted(waiter_, task_id_);
  }

 private:
  std::shared_ptr<PyExecutor::Captured> captured_;
  std::string task_id_;
  const std::string* payload_;  // the consumer keeps it until completion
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
  exec->captured_ = std::make_shared<Captured>(
      Captured{Ref::borrow(callback), std::move(context), std::move(loop), Ref(), std::move(run_stop)});
  exec->bridge_ = std::move(bridge);
  return exec;
}

void PyExecutor::watch_run(PyObject* run_future) { captured_->run_future = Ref::borrow(run_future); }

asio::awaitable<ExecOutcome> PyExecutor::execute(std::string task_id, const std::string& payload, std::int64_t tries,
                                                 bool aborted) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ExecOutcome)>(
      [captured = captured_, bridge = bridge_, id = std::move(task_id), payload = &payload, tries,
       aborted](auto handler) mutable {
        auto waiter = rt::make_waiter<ExecOutcome>(std::move(handler));
        py::post_to_loop(bridge, std::make_unique<ExecRequest>(std::move(captured), std::move(id), payload, tries,
                                                               aborted, std::move(waiter)));
      },
      asio::use_awaitable);
}

}  // namespace tovik::lib
