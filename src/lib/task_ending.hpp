// How a task's end reaches the consumer waiting on it: its outcome read,
// or its failure reported, or its interruption by the worker's shutdown.
// Shared by the wrapped coroutine and the done callback that hear the end.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <string>

#include "lib/py_executor.hpp"
#include "platform/runtime/waiter.hpp"

namespace tovik::lib {

using OutcomeWaiter = std::shared_ptr<rt::Waiter<worker::ExecOutcome>>;

struct PyExecutor::Captured {
  py::Ref callback;
  py::Ref context;
  py::Ref loop;
  py::Ref run_future;  // touched on the loop's thread only
  std::shared_ptr<rt::StopSignal> run_stop;
  // The loop's create_task is asyncio's own: with no task factory set, a
  // task can be made without the Python-level call.
  bool plain_loop = false;
};

// What hears a task's end: the waiting consumer and the run it belongs to.
struct Ending {
  OutcomeWaiter waiter;
  std::shared_ptr<PyExecutor::Captured> captured;
  // The consumer's, read only while the waiter is held: it waits until then.
  const std::string* task_id;
};

// What the executor's files all call, looked up once by init_ending_names().
struct EndingNames {
  PyObject* cancelled_error = nullptr;  // asyncio.CancelledError
  PyObject* add_done_callback = nullptr;
  PyObject* close = nullptr;
};
const EndingNames& ending_names();

// Looks up what the functions below call; false with an exception set.
bool init_ending_names();

// "TypeName: text" of the pending exception, which is cleared.
std::string take_exception_text();

void raised(const OutcomeWaiter& w, const std::string& text);
void could_not_start(const OutcomeWaiter& w, const std::string& text);
// The task did not end: the worker's shutdown cut it short, and it goes
// back to its lane instead of being stored as finished.
void interrupted(const OutcomeWaiter& w, const std::string& task_id);

// The task ended with `value`: its outcome goes to the waiting consumer.
void ended_with(OutcomeWaiter w, PyObject* value);
// The task ended with the pending exception, which is cleared. A
// cancellation is the task's own failure while the worker goes on.
void ended_raising(const OutcomeWaiter& w, const PyExecutor::Captured& c, const std::string& task_id);

// Frees `self`, a Python object that carries `e`; a task whose end it
// never heard was dropped by its loop.
void free_with(PyObject* self, Ending& e);

}  // namespace tovik::lib
