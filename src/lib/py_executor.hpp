// The executor that hands each task to the application's Python callback.
//
// Everything Python happens on the event loop's own thread: a request goes to
// the loop through the asyncio bridge (batched behind one wake-up), where the
// callback is called in the captured context and its awaitable scheduled.
// A coroutine is wrapped so that its outcome is read in the step that ends
// it; another awaitable's done callback reads it. Either completes the
// waiting consumer. Pool threads never wait for the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "platform/python/bridge.hpp"
#include "platform/python/ref.hpp"
#include "platform/runtime/stop_signal.hpp"
#include "worker/exec_outcome.hpp"

namespace tovik::lib {

class PyExecutor final : public worker::TaskExecutor {
 public:
  // Captures the loop running in this thread and a copy of the current
  // context. Null with an exception set when no loop runs here. `run_stop`
  // is the signal of the run the executor serves: the worker's own
  // shutdown, which a task cut short by it is not finished by.
  static std::shared_ptr<PyExecutor> create(PyObject* callback, std::shared_ptr<rt::StopSignal> run_stop);
  // The awaitable of the run; once it is cancelled the run is being torn
  // down. Set on the loop's thread before the loop runs again.
  void watch_run(PyObject* run_future);

  boost::asio::awaitable<worker::ExecOutcome> execute(const std::string& task_id, const std::string& payload, std::int64_t tries,
                                              bool aborted) override;

  struct Captured;  // callback, context

 private:
  std::shared_ptr<Captured> captured_;
  std::shared_ptr<py::LoopBridge> bridge_;
};

}  // namespace tovik::lib
