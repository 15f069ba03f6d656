// release_worker, worker_death: the work of a worker that died, handed back
// by whoever saw it die.
#include "lib/ops.hpp"
#include "platform/clock.hpp"
#include "platform/python/args.hpp"

namespace tovik::queue {

// (handed_back, were_running)
inline PyObject* to_py(const Queue::Released& r) {
  return py::to_py(std::make_tuple(r.handed_back, r.were_running));
}

// (worker_id, tries, reason, at_ms)
inline PyObject* to_py(const Queue::WorkerDeath& d) {
  return py::to_py(std::make_tuple(d.worker_id, d.tries, d.reason, d.at_ms));
}

}  // namespace tovik::queue

namespace tovik::lib {
namespace {

using py::OpResult;

// Parses `worker_id` (the only required argument), an optional `reason` and an optional `died`,
// then passes the release to the queue on a connection from spawn_with_conn and returns what that
// call returns. Any conversion error returns null with the Python exception already set.
PyObject* release_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!py::parse_args("release_worker", args, nargs, kwnames, {"worker_id", "reason", "died"}, 1, a)) return nullptr;
  auto worker_id = py::to_str(a[0], "worker_id");
  if (!worker_id) return nullptr;
  std::string reason;
  // An absent reason and an explicit None both leave `reason` as the empty string.
  if (a[1] != nullptr && a[1] != Py_None) {
    auto given = py::to_str(a[1], "reason");
    if (!given) return nullptr;
    reason = std::move(*given);
  }
  // Unlike `reason`, `died` takes no None shortcut: a given value must pass to_bool, and only an
  // absent one keeps the default of true.
  bool died = true;
  if (a[2] != nullptr) {
    auto given = py::to_bool(a[2], "died");
    if (!given) return nullptr;
    died = *given;
  }
  // Checked after every conversion, so a wrong type is reported before an empty id, and either way
  // no connection is taken.
  if (worker_id->empty()) {
    PyErr_SetString(PyExc_ValueError, "worker_id must not be empty");
    return nullptr;
  }
  Core& core = core_of(self);
  // Everything is moved or copied into the lambda because it runs after this call has returned.
  return spawn_with_conn(core, [q = core.queue, worker_id = std::move(*worker_id), reason = std::move(reason), died](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<queue::Queue::Released>> {
    // The clock is read when the operation runs, not when Python made the call, and that reading
    // is what the queue call receives.
    auto now = now_ms();
    if (!now) co_return fail(py::OpError::internal(kClockBeforeEpoch));
    auto releasing = q->release_worker(conn, worker_id, reason, died, *now);
    auto r = co_await std::move(releasing);
    if (!r) co_return fail(std::move(r).error());
    co_return *r;
  });
}

// Takes a single required `task_id`; the lambda hands back the queue's awaitable as it is, with no
// conversion of its answer here.
PyObject* worker_death(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("worker_death", args, nargs, kwnames, {"task_id"}, 1, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id)](const redis::Connection& conn) {
    return q->worker_death(conn, id);
  });
}

}  // namespace

PyMethodDef kReleaseMethods[] = {
    {"release_worker", TOVIK_PY_METHOD(release_worker), METH_FASTCALL | METH_KEYWORDS,
     "release_worker($self, worker_id, reason=None, died=True)\n--\n\n"
     "Hands back at once everything the worker `worker_id` held: its entries go back to their "
     "streams, its running marks, its heartbeat key and its consumers go. For a dead worker the try "
     "counts stay and each task it was running keeps a record of `reason`; with `died` false (a "
     "worker that lost its connection, before it runs again) the tries of its running tasks are "
     "taken back. Never call it for another worker that may be alive. `(handed_back, were_running)`."},
    {"worker_death", TOVIK_PY_METHOD(worker_death), METH_FASTCALL | METH_KEYWORDS,
     "worker_death($self, task_id)\n--\n\n"
     "The record a dead worker left on a task it was running: `(worker_id, tries, reason, at_ms)`, or None."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
