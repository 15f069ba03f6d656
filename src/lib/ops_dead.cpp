// dead_count, dead_list, dead_get, dead_replay, dead_delete.
#include "lib/ops.hpp"
#include "lib/py_values.hpp"
#include "platform/clock.hpp"
#include "platform/python/args.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;

// An empty name list with a count of 0 makes parse_args refuse any argument.
PyObject* dead_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::parse_args("dead_count", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
  Core& core = core_of(self);
  // The queue's RResult awaitable is returned as is. spawn_with_conn turns it into the future's
  // value or error.
  return spawn_with_conn(core, [q = core.queue](const redis::Connection& conn) { return q->dead_count(conn); });
}

PyObject* dead_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("dead_list", args, nargs, kwnames, {"limit"}, 1, a)) return nullptr;
  // The limit is passed on unchecked, so the queue method decides what a zero or negative limit
  // means.
  auto limit = py::to_i64(a[0], "limit");
  if (!limit) return nullptr;
  Core& core = core_of(self);
  // The queue pointer and the parsed value are copied into the lambda. Both stay valid after the
  // Python call has returned the future.
  return spawn_with_conn(core, [q = core.queue, limit = *limit](const redis::Connection& conn) {
    return q->dead_list(conn, limit);
  });
}

PyObject* dead_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("dead_get", args, nargs, kwnames, {"task_id"}, 1, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  Core& core = core_of(self);
  // The id is moved into the lambda, where it stays until the coroutine runs.
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id)](const redis::Connection& conn) {
    return q->dead_get(conn, id);
  });
}

PyObject* dead_replay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  // Three arguments, each given by position or by keyword. The priority argument names the lane.
  if (!py::parse_args("dead_replay", args, nargs, kwnames, {"task_id", "payload", "priority"}, 3, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  auto payload = py::to_bytes(a[1], "payload");
  if (!payload) return nullptr;
  auto lane = py::to_str(a[2], "priority");
  if (!lane) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id), payload = std::move(*payload),
                                lane = std::move(*lane)](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<bool>> {
    // The time is read inside the coroutine, so it is the time the replay runs rather than when it
    // was called. A clock before the epoch fails as an internal error before Redis is touched.
    auto now = now_ms();
    if (!now) co_return fail(py::OpError::internal(kClockBeforeEpoch));
    auto replaying = q->dead_replay(conn, id, payload, lane, *now);
    auto r = co_await std::move(replaying);
    if (!r) co_return fail(std::move(r).error());
    co_return *r;
  });
}

PyObject* dead_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("dead_delete", args, nargs, kwnames, {"task_id"}, 1, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  Core& core = core_of(self);
  // The boolean the future resolves to comes straight from the queue's dead_delete.
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id)](const redis::Connection& conn) {
    return q->dead_delete(conn, id);
  });
}

}  // namespace

// Each docstring starts with a text signature followed by "--", which Python reads as the method's
// signature.
PyMethodDef kDeadMethods[] = {
    {"dead_count", TOVIK_PY_METHOD(dead_count),
     METH_FASTCALL | METH_KEYWORDS, "dead_count($self)\n--\n\nNumber of dead tasks."},
    {"dead_list", TOVIK_PY_METHOD(dead_list),
     METH_FASTCALL | METH_KEYWORDS,
     "dead_list($self, limit)\n--\n\nNewest first: `[(task_id, payload, result, priority, failed_at_ms)]`."},
    {"dead_get", TOVIK_PY_METHOD(dead_get), METH_FASTCALL | METH_KEYWORDS,
     "dead_get($self, task_id)\n--\n\n`(task_id, payload, result, priority, failed_at_ms)` of a dead task, or None."},
    {"dead_replay", TOVIK_PY_METHOD(dead_replay),
     METH_FASTCALL | METH_KEYWORDS,
     "dead_replay($self, task_id, payload, priority)\n--\n\n"
     "Queues a dead task again in lane `priority`; True if it was dead."},
    {"dead_delete", TOVIK_PY_METHOD(dead_delete),
     METH_FASTCALL | METH_KEYWORDS,
     "dead_delete($self, task_id)\n--\n\nDeletes a dead task's record; True if it was in the dead index."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
