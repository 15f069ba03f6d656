// run, metrics.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/ops.hpp"
#include "platform/python/args.hpp"
#include "lib/py_executor.hpp"
#include "worker/worker.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;

// The run goes on by itself on the pool; the awaitable only waits for it.
// Cancelling the awaitable stops this run the way stop() would (without
// stopping later runs), so its clean-up still happens.
asio::awaitable<OpResult<Unit>> run_op(worker::Worker w) {
  // Fired by the completion handler of the spawned run, whether it returned or threw; this
  // awaitable waits on nothing else.
  auto finished = rt::StopSignal::create();
  // Shared with the spawned coroutine, which overwrites the preset success with run_worker's
  // result.
  auto outcome = std::make_shared<redis::RResult<Unit>>(Unit{});
  // Its destructor runs when this frame goes; if the run has not finished by then, it fires the
  // run's own stop signal.
  struct StopIfAbandoned {
    std::shared_ptr<rt::StopSignal> run_stop, finished;
    ~StopIfAbandoned() {
      if (!finished->fired()) run_stop->fire();
    }
  } guard{w.run_stop, finished};
  // The guard copied w.run_stop above, before w is moved into the spawned coroutine; in the
  // reverse order the guard would hold an empty pointer.
  asio::co_spawn(
      rt::make_strand(),
      [](worker::Worker w, std::shared_ptr<redis::RResult<Unit>> out) -> asio::awaitable<void> {
        auto running = worker::run_worker(std::move(w));
        *out = co_await std::move(running);
      }(std::move(w), outcome),
      [finished](std::exception_ptr) { finished->fire(); });
  auto waiting = finished->async_wait(asio::use_awaitable);
  co_await std::move(waiting);
  // A failed run fails the awaitable with run_worker's error.
  if (!*outcome) co_return fail(std::move(*outcome).error());
  co_return Unit{};
}

// `callback` is required and `info` optional, with None meaning not given.
PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_args("run", args, nargs, kwnames, {"callback", "info"}, 1, a)) return nullptr;
  std::optional<std::string> info;
  if (a[1] != nullptr && a[1] != Py_None) {
    info = py::to_str(a[1], "info");
    if (!info) return nullptr;
  }
  Core& core = core_of(self);
  // A child of the core's stop signal becomes this run's run_stop, while w.stop keeps the core's
  // own signal.
  auto run_stop = core.stop->child();
  // Captures the event loop running in this thread; with none running, it returns null with the
  // exception set.
  auto executor = PyExecutor::create(a[0], run_stop);
  if (!executor) return nullptr;
  worker::Worker w;
  // The config is copied, so the `info` set here affects this run only.
  w.config = core.config;
  w.config.info = std::move(info);
  w.conn_info = core.conn_info;
  w.queue = core.queue;
  w.metrics = core.metrics;
  w.executor = executor;
  w.stop = core.stop;
  w.run_stop = std::move(run_stop);
  PyObject* future = py::spawn([w = std::move(w)]() mutable { return run_op(w); });
  // Registered within this call, on the loop's thread, before the loop can run again.
  if (future != nullptr) executor->watch_run(future);
  return future;
}

PyObject* to_py_histogram(const metrics::HistogramView& h) {
  std::vector<std::tuple<double, std::uint64_t>> pairs;
  pairs.reserve(h.cumulative.size());
  for (const auto& [bound, count] : h.cumulative) pairs.emplace_back(bound, count);
  return py::to_py(std::make_tuple(pairs, h.sum, h.count));
}

PyObject* metrics_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::parse_args("metrics", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
  auto records = core_of(self).metrics->snapshot();
  // Preallocated with empty slots; each is filled once by PyList_SET_ITEM, which takes over the
  // row's reference.
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    py::Ref head = py::Ref::steal(py::to_py(std::make_tuple(r.task_name, r.lane, r.done, r.retried, r.failed, r.aborted)));
    py::Ref duration = py::Ref::steal(to_py_histogram(r.duration));
    py::Ref wait = py::Ref::steal(to_py_histogram(r.wait));
    // Returning here drops the list together with the rows already placed in it.
    if (!head || !duration || !wait) return nullptr;
    PyObject* row = PyTuple_New(8);
    if (row == nullptr) return nullptr;
    // Each row is an 8-tuple: the six head fields copied with new references, then the two
    // histograms whose references move in, e.g. (name, lane, 3, 1, 0, 0, duration, wait).
    for (Py_ssize_t k = 0; k < 6; ++k) PyTuple_SET_ITEM(row, k, Py_NewRef(PyTuple_GET_ITEM(head.get(), k)));
    PyTuple_SET_ITEM(row, 6, duration.release_ref());
    PyTuple_SET_ITEM(row, 7, wait.release_ref());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
  }
  return list.release_ref();
}

}  // namespace

// The casts through void(*)() turn the keyword-taking functions into the PyCFunction type the
// table stores.
PyMethodDef kWorkerMethods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)), METH_FASTCALL | METH_KEYWORDS,
     "run($self, callback, info=None)\n--\n\n"
     "Works the queue: calls `callback(task_id, payload, tries, aborted)` for each task on this event loop; "
     "resolves once the worker has stopped."},
    {"metrics", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(metrics_method)),
     METH_FASTCALL | METH_KEYWORDS,
     "metrics($self)\n--\n\n"
     "`[(task_name, lane, done, retried, failed, aborted, duration_histogram, wait_histogram)]`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
