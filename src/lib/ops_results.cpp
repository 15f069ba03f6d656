// result, await_result, status, task_info.
#include <chrono>

#include "lib/membership.hpp"
#include "lib/ops.hpp"
#include "lib/py_values.hpp"
#include "platform/python/args.hpp"
#include "platform/redis/subscription_hub.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;
using OptBytes = std::optional<py::Bytes>;

// Beyond this a deadline is not worth representing: wait without one.
constexpr std::uint64_t kForeverMs = 1ull << 42;

// An absent value stays None; a present one is wrapped as py::Bytes so Python gets bytes rather
// than str.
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

// Subscribes to the task's result channel, waits for the subscription to be confirmed, then reads;
// if nothing is stored yet it waits for one message, the deadline or a subscription failure, and
// reads a last time. A deadline reached at any stage leads straight to that last read, so the
// answer is the result or None.
asio::awaitable<OpResult<OptBytes>> await_result_op(std::shared_ptr<SharedConnCell> cell,
                                                    std::shared_ptr<redis::SubscriptionHub> hub,
                                                    redis::ConnectionInfo info, std::shared_ptr<queue::Queue> q,
                                                    std::string id, std::uint64_t timeout_ms) {
  // 2^42 ms is about 139 years; a timeout that large gets no deadline at all, while for example
  // 5000 gives now plus five seconds.
  const auto deadline = timeout_ms >= kForeverMs
                            ? std::nullopt
                            : std::optional(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
  // Left when this frame goes, cancelled or not, so that the last waiter
  // of a channel unsubscribes it.
  Membership member(std::move(hub), std::make_shared<redis::Subscriber>(q->result_channel(id), false));
  const auto& sub = member.subscriber();
  // Subscribed before the first read, so a result announced in between is
  // not missed.
  auto seen = sub->seen();
  // A false return from wake_or_deadline means the deadline passed: the loop ends unconfirmed and
  // only the last read below is made.
  while (!seen.confirmed && !seen.failure) {
    auto waking = wake_or_deadline(sub->wake(), deadline);
    if (!co_await std::move(waking)) break;
    seen = sub->seen();
  }
  // A subscription that fails fails the whole call without reading the store.
  if (seen.failure) co_return fail(std::move(*seen.failure));
  // The connection is only taken once the wait for confirmation is over.
  auto connecting = shared_conn(cell, info);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  if (seen.confirmed) {
    auto first_read = q->result(*conn, id);
    auto first = co_await std::move(first_read);
    if (!first) co_return fail(std::move(first).error());
    if (*first) co_return as_bytes(std::move(*first));
    // One wait: a message, the time running out or a subscription that
    // cannot be renewed all lead to the second read. A renewed one reads
    // again, as a result announced while it was away reached no one.
    for (;;) {
      auto waking = wake_or_deadline(sub->wake(), deadline);
      const bool in_time = co_await std::move(waking);
      const auto now_seen = sub->seen();
      // A new message, a timeout or a failure ends the wait; the counters are compared with the
      // values seen before waiting.
      if (!in_time || now_seen.failure || now_seen.messages > seen.messages) break;
      // A higher confirmation count, for example going from 1 to 2, means the subscription was
      // renewed.
      if (now_seen.confirmed > seen.confirmed) {
        auto again = q->result(*conn, id);
        auto got = co_await std::move(again);
        if (!got) co_return fail(std::move(got).error());
        if (*got) co_return as_bytes(std::move(*got));
      }
      // Later comparisons start from these counts, so a renewal already counted does not trigger
      // another read.
      seen = now_seen;
    }
  }
  // No further messages are needed, so the channel is left before the last read rather than when
  // the frame ends.
  member.leave();
  // Reached after a timeout, a message, a failure during the second wait or a subscription never
  // confirmed; gives None if the result is still absent.
  auto second_read = q->result(*conn, id);
  auto second = co_await std::move(second_read);
  if (!second) co_return fail(std::move(second).error());
  co_return as_bytes(std::move(*second));
}

// Both arguments are required. It uses py::spawn rather than spawn_with_conn because
// await_result_op takes its connection itself, and only after subscribing.
PyObject* await_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_args("await_result", args, nargs, kwnames, {"task_id", "timeout_ms"}, 2, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  auto timeout = py::to_u64(a[1], "timeout_ms");
  if (!timeout) return nullptr;
  Core& core = core_of(self);
  return py::spawn([cell = core.conn_cell, hub = core.subscriptions->hub, info = core.conn_info, q = core.queue,
                    id = std::move(*id), timeout = *timeout]() {
    return await_result_op(cell, hub, info, q, id, timeout);
  });
}

// Thin wrapper: the queue's status answer is returned with no conversion here.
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

// Same one-read pattern as status, for the task's TaskInfo record.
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

// Ends with the all-null entry that marks the end of the table for Python.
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
