// set_progress, progress, await_progress: a running task's progress record
// and the wait for its next change on the core's shared pub/sub connection.
#include <chrono>
#include <mutex>
#include <tuple>
#include <vector>

#include "lib/membership.hpp"
#include "lib/ops.hpp"
#include "platform/python/args.hpp"
#include "queue/progress.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;
using Records = std::vector<py::Bytes>;
using Update = std::tuple<Records, bool>;

// Beyond this a deadline is not worth representing: wait without one.
constexpr std::uint64_t kForeverMs = 1ull << 42;

// The progress records one wait heard, on the hub's connection. They are
// kept, not just counted: when no result is kept, the finishing removes
// the record, and the message is then the only place the last progress of
// the task is still found.
struct Heard {
  std::mutex mutex;
  Records records;

  Records take() {
    std::lock_guard lock(mutex);
    return std::exchange(records, {});
  }
};

std::optional<redis::Error> failure_of(const Membership& a, const Membership& b) {
  if (auto s = a.subscriber()->seen(); s.failure) return s.failure;
  return b.subscriber()->seen().failure;
}

asio::awaitable<OpResult<Update>> await_progress_op(std::shared_ptr<SharedConnCell> cell,
                                                    std::shared_ptr<redis::SubscriptionHub> hub,
                                                    redis::ConnectionInfo info, std::shared_ptr<queue::Queue> q,
                                                    std::string id, std::optional<std::string> last,
                                                    std::uint64_t timeout_ms) {
  const auto deadline = timeout_ms >= kForeverMs
                            ? std::nullopt
                            : std::optional(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
  auto heard = std::make_shared<Heard>();
  auto on_progress = [heard](std::string body) {
    std::lock_guard lock(heard->mutex);
    heard->records.push_back(py::Bytes{std::move(body)});
  };
  // One wake-up for everything the wait reacts to: the progress
  // subscriber's own (a record, a renewal, a failure), which the result
  // subscriber raises too. The two channels share the connection, so the
  // progress renewal stands for both.
  auto progress_sub = std::make_shared<redis::Subscriber>(q->progress_channel(id), false, on_progress);
  const auto wake = progress_sub->wake();
  auto raise = [wake](auto&&...) { wake->notify(); };
  Membership progress(hub, progress_sub);
  Membership result(hub, std::make_shared<redis::Subscriber>(q->result_channel(id), false, raise, raise));
  // Subscribed before the first read, so that nothing announced in between
  // is missed.
  for (const Membership* m : {&progress, &result}) {
    const auto& sub = m->subscriber();
    auto seen = sub->seen();
    while (!seen.confirmed && !seen.failure) {
      auto waking = wake_or_deadline(sub->wake(), deadline);
      if (!co_await std::move(waking)) co_return Update{};
      seen = sub->seen();
    }
  }
  auto connecting = shared_conn(cell, info);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return fail(std::move(conn).error());
  for (;;) {
    if (auto failure = failure_of(progress, result)) co_return fail(std::move(*failure));
    // Taken before the read: a record announced after it is also in the
    // read, which then comes last, as the newest.
    Records out = heard->take();
    auto reading = queue::read_progress(*q, *conn, id);
    auto read = co_await std::move(reading);
    if (!read) co_return fail(std::move(read).error());
    if (read->record) {
      const std::string* newest = !out.empty() ? &out.back().data : (last ? &*last : nullptr);
      if (!newest || *newest != *read->record) out.push_back(py::Bytes{std::move(*read->record)});
    }
    if (!out.empty() || read->ended) co_return Update{std::move(out), read->ended};
    auto waking = wake_or_deadline(wake, deadline);
    if (!co_await std::move(waking)) co_return Update{};
  }
}

PyObject* await_progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!py::parse_args("await_progress", args, nargs, kwnames, {"task_id", "last", "timeout_ms"}, 3, a)) {
    return nullptr;
  }
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  std::optional<std::string> last;
  if (a[1] != Py_None) {
    last = py::to_bytes(a[1], "last");
    if (!last) return nullptr;
  }
  auto timeout = py::to_u64(a[2], "timeout_ms");
  if (!timeout) return nullptr;
  Core& core = core_of(self);
  return py::spawn([cell = core.conn_cell, hub = core.subscriptions->hub, info = core.conn_info, q = core.queue,
                    id = std::move(*id), last = std::move(last), timeout = *timeout]() {
    return await_progress_op(cell, hub, info, q, id, last, timeout);
  });
}

PyObject* progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("progress", args, nargs, kwnames, {"task_id"}, 1, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  Core& core = core_of(self);
  using Read = std::tuple<std::optional<py::Bytes>, bool>;
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id)](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<Read>> {
    auto reading = queue::read_progress(*q, conn, id);
    auto read = co_await std::move(reading);
    if (!read) co_return fail(std::move(read).error());
    std::optional<py::Bytes> record;
    if (read->record) record = py::Bytes{std::move(*read->record)};
    co_return std::make_tuple(std::move(record), read->ended);
  });
}

PyObject* set_progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!py::parse_args("set_progress", args, nargs, kwnames, {"task_id", "record", "ttl_ms"}, 3, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  auto record = py::to_bytes(a[1], "record");
  if (!record) return nullptr;
  auto ttl = py::to_i64(a[2], "ttl_ms");
  if (!ttl) return nullptr;
  if (*ttl <= 0) {
    PyErr_SetString(PyExc_ValueError, "ttl_ms must be positive");
    return nullptr;
  }
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id), record = std::move(*record),
                                ttl = *ttl](const redis::Connection& conn) {
    return queue::write_progress(*q, conn, id, record, ttl);
  });
}

}  // namespace

PyMethodDef kProgressMethods[] = {
    {"set_progress", TOVIK_PY_METHOD(set_progress), METH_FASTCALL | METH_KEYWORDS,
     "set_progress($self, task_id, record, ttl_ms)\n--\n\n"
     "Stores and announces a running task's progress record, kept `ttl_ms`; False when the task is not running."},
    {"progress", TOVIK_PY_METHOD(progress), METH_FASTCALL | METH_KEYWORDS,
     "progress($self, task_id)\n--\n\n`(record | None, ended)`: the task's progress record and whether it has ended."},
    {"await_progress", TOVIK_PY_METHOD(await_progress), METH_FASTCALL | METH_KEYWORDS,
     "await_progress($self, task_id, last, timeout_ms)\n--\n\n"
     "`(records, ended)`: the progress records newer than `last`, oldest first, as soon as there is one or the "
     "task has ended; `([], False)` after `timeout_ms`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
