#include "lib/task_ending.hpp"

#include <utility>

#include "lib/outcome_value.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/submit.hpp"

namespace tovik::lib {

using worker::ExecOutcome;
using worker::OutcomeKind;
using py::Ref;

namespace {

PyObject* g_cancelled = nullptr;
PyObject* g_is_closed = nullptr;
PyObject* g_is_running = nullptr;
EndingNames g_names;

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

// Dropped still waiting: the loop let go of the awaitable (it was closed or
// stopped with the task pending), so the task never ended and this loop
// will run no other.
void dropped(OutcomeWaiter& w, const PyExecutor::Captured& c, const std::string& task_id) {
  if (!w) return;
  c.run_stop->fire();
  interrupted(w, task_id);
}

}  // namespace

const EndingNames& ending_names() { return g_names; }

bool init_ending_names() {
  if (g_names.cancelled_error != nullptr) return true;
  g_cancelled = PyUnicode_InternFromString("cancelled");
  g_is_closed = PyUnicode_InternFromString("is_closed");
  g_is_running = PyUnicode_InternFromString("is_running");
  g_names.add_done_callback = PyUnicode_InternFromString("add_done_callback");
  g_names.close = PyUnicode_InternFromString("close");
  if (g_cancelled == nullptr || g_is_closed == nullptr || g_is_running == nullptr ||
      g_names.add_done_callback == nullptr || g_names.close == nullptr) {
    return false;
  }
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  g_names.cancelled_error = PyObject_GetAttrString(asyncio.get(), "CancelledError");
  return g_names.cancelled_error != nullptr;
}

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

void interrupted(const OutcomeWaiter& w, const std::string& task_id) {
  TOVIK_LOG(log::Level::Info, log::kCoreTarget, "tovik task {} was interrupted by the worker's shutdown", task_id);
  ExecOutcome out;
  out.kind = OutcomeKind::Interrupted;
  w->complete(std::move(out));
}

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

void ended_raising(const OutcomeWaiter& w, const PyExecutor::Captured& c, const std::string& task_id) {
  // The exception is taken first: nothing may be called with it pending.
  const bool cancelled = PyErr_ExceptionMatches(g_names.cancelled_error) != 0;
  std::string text = take_exception_text();
  if (cancelled && shutting_down(c)) {
    interrupted(w, task_id);
  } else {
    raised(w, text);
  }
}

void free_with(PyObject* self, Ending& e) {
  dropped(e.waiter, *e.captured, *e.task_id);
  e.~Ending();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

}  // namespace tovik::lib
