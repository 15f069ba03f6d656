// result, await_result, status, task_info.
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/ops.hpp"
#include "lib/py_values.hpp"
#include "platform/python/args.hpp"
#include "platform/redis/pubsub.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;
using OptBytes = std::optional<py::Bytes>;

// Beyond this a deadline is not worth representing: wait without one.
constexpr std::uint64_t kForeverMs = 1ull << 42;

OptBytes as_bytes(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  return py::Bytes{std::move(*v)};
}

PyObject* result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("result", args, nargs, kwnames, {"task_id"}, 1, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id)](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<OptBytes>> {
    auto reading = q->result(conn, id);
    auto r = co_await std::move(reading);
    if (!r) co_return fail(std::move(r).error());
    co_return as_bytes(std::move(*r));
  });
}

asio::awaitable<OpResult<OptBytes>> await_result_op(std::shared_ptr<SharedConnCell> cell,
                                                    std::shared_ptr<SubscriptionPool> subs,
                                                    redis::ConnectionInfo info, std::shared_ptr<queue::Queue> q,
                                                    std::string id, std::uint64_t timeout_ms) {
  // Subscribed before the first read, so a result announced in between is
  // not missed. An error or a cancellation closes the subscription's
  // connection with this frame; a finished wait hands it back to the pool.
  auto subscribing = subs->subscribe(info, q->result_channel(id));
  auto sub = co_await std::move(subscribing);
  if (!sub) co_return fail(std::move(sub).error());
  auto connecting = shared_conn(cell, info);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  auto first_read = q->result(*conn, id);
  auto first = co_await std::move(first_read);
  if (!first) co_return fail(std::move(first).error());
  if (!*first) {
    // One wait: a message, the subscription closing, or the time running
    // out all lead to the second read.
    if (timeout_ms >= kForeverMs) {
      auto next = sub->next();
      co_await std::move(next);
    } else if (timeout_ms > 0) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(timeout_ms));
      auto next = sub->next();
      auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto either = std::move(next) || std::move(expiry);
      co_await std::move(either);
    }
  }
  // The unsubscribe goes out on its own, off this call's path.
  if (sub->is_open()) {
    asio::co_spawn(co_await asio::this_coro::executor, SubscriptionPool::give_back(subs, std::move(*sub)),
                   asio::detached);
  }
  if (*first) co_return as_bytes(std::move(*first));
  auto second_read = q->result(*conn, id);
  auto second = co_await std::move(second_read);
  if (!second) co_return fail(std::move(second).error());
  co_return as_bytes(std::move(*second));
}

PyObject* await_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_args("await_result", args, nargs, kwnames, {"task_id", "timeout_ms"}, 2, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  auto timeout = py::to_u64(a[1], "timeout_ms");
  if (!timeout) return nullptr;
  Core& core = core_of(self);
  return py::spawn([cell = core.conn_cell, subs = core.result_subs, info = core.conn_info, q = core.queue,
                    id = std::move(*id), timeout = *timeout]() {
    return await_result_op(cell, subs, info, q, id, timeout);
  });
}

PyObject* status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("status", args, nargs, kwnames, {"task_id"}, 1, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id)](const redis::Connection& conn) {
    return q->status(conn, id);
  });
}

PyObject* task_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("task_info", args, nargs, kwnames, {"task_id"}, 1, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id)](const redis::Connection& conn) {
    return q->task_info(conn, id);
  });
}

}  // namespace

PyMethodDef kResultMethods[] = {
    {"result", TOVIK_PY_METHOD(result), METH_FASTCALL | METH_KEYWORDS,
     "result($self, task_id)\n--\n\nThe stored result of a task as bytes, or None."},
    {"await_result", TOVIK_PY_METHOD(await_result),
     METH_FASTCALL | METH_KEYWORDS,
     "await_result($self, task_id, timeout_ms)\n--\n\n"
     "Waits up to `timeout_ms` for a task's result; bytes, or None."},
    {"status", TOVIK_PY_METHOD(status), METH_FASTCALL | METH_KEYWORDS,
     "status($self, task_id)\n--\n\n"
     "One of \"complete\", \"running\", \"scheduled\", \"queued\", \"not_found\"."},
    {"task_info", TOVIK_PY_METHOD(task_info),
     METH_FASTCALL | METH_KEYWORDS,
     "task_info($self, task_id)\n--\n\n`(payload_bytes | None, tries, scheduled_at_ms)` for an unfinished task."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
