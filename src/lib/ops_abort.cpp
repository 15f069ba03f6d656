// abort, next_abort.
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/ops.hpp"
#include "lib/py_values.hpp"
#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/python/args.hpp"
#include "platform/redis/pubsub.hpp"
#include "queue/entry.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;
constexpr std::uint64_t kForeverMs = 1ull << 42;
// Ids kept for next_abort. A process that subscribed once and stopped asking
// would otherwise gather every abort of the queue for as long as it lives.
constexpr std::size_t kAbortBacklog = 10000;

PyObject* abort(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_args("abort", args, nargs, kwnames, {"task_id", "result"}, 2, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  auto result = py::to_bytes(a[1], "result");
  if (!result) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id), result = std::move(*result),
                                ttl = core.config.result_ttl_ms](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<bool>> {
    auto now = now_ms();
    if (!now) co_return fail(py::OpError::internal(kClockBeforeEpoch));
    auto aborting = q->abort(conn, id, result, ttl, *now);
    auto r = co_await std::move(aborting);
    if (!r) co_return fail(std::move(r).error());
    co_return *r;
  });
}

PyObject* abort_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("abort_result", args, nargs, kwnames, {"task_id"}, 1, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id)](const redis::Connection& conn)
                                   -> asio::awaitable<OpResult<std::optional<py::Bytes>>> {
    auto reading = q->abort_result(conn, id);
    auto r = co_await std::move(reading);
    if (!r) co_return fail(std::move(r).error());
    if (!*r) co_return std::optional<py::Bytes>();
    co_return std::optional<py::Bytes>(py::Bytes{std::move(**r)});
  });
}

// An id taken from the queue for one next_abort call. Unless it reaches
// that call's future, it goes back to the queue when dropped: a call that
// was cancelled while the id was on its way must not swallow it.
class TakenId {
 public:
  TakenId() = default;
  TakenId(std::shared_ptr<AbortQueue> queue, std::string id) : queue_(std::move(queue)), id_(std::move(id)) {}
  TakenId(TakenId&& o) noexcept : queue_(std::move(o.queue_)), id_(std::move(o.id_)) {}
  TakenId& operator=(TakenId&& o) noexcept {
    if (this != &o) {
      put_back();
      queue_ = std::move(o.queue_);
      id_ = std::move(o.id_);
    }
    return *this;
  }
  ~TakenId() { put_back(); }

  // The Python value; converting it is handing it over.
  friend PyObject* to_py(const TakenId& t) {
    PyObject* out = py::to_py(t.id_);
    if (out != nullptr) t.queue_.reset();
    return out;
  }

 private:
  void put_back() {
    if (queue_ && id_) queue_->give_back(std::move(*id_));
    queue_.reset();
  }

  mutable std::shared_ptr<AbortQueue> queue_;
  std::optional<std::string> id_;
};

// Moves every id published on the abort channel into the queue until the
// subscription ends or the object goes away. When the queue is full the
// oldest id makes room: the newest aborts are the ones still worth acting on.
asio::awaitable<void> forward_aborts(redis::PubSub sub, std::shared_ptr<AbortQueue> queue,
                                     std::shared_ptr<rt::StopSignal> closing) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t dropped = 0;
  for (;;) {
    auto next = sub.next();
    auto closed = closing->async_wait(asio::use_awaitable);
    auto either = std::move(next) || std::move(closed);
    auto got = co_await std::move(either);
    if (got.index() == 1) break;
    auto& message = std::get<0>(got);
    if (!message) {
      TOVIK_LOG(log::Level::Warn, log::kCoreTarget,
                "tovik abort listener lost its connection; the next next_abort subscribes again");
      break;
    }
    if (!queue::is_utf8(*message)) {
      TOVIK_LOG(log::Level::Warn, log::kCoreTarget, "tovik unreadable abort message: {}",
                "invalid utf-8 in the message body");
      continue;
    }
    // This task is the only sender and receivers only make room, so after
    // this the send below waits only if an id came back from a cancelled
    // call just now; ids given back may also fill it past capacity.
    while (queue->size() >= queue->capacity() && queue->try_receive()) {
      ++dropped;
      if (dropped == 1 || dropped % 1000 == 0) {
        TOVIK_LOG(log::Level::Warn, log::kCoreTarget,
                  "tovik abort queue full ({} ids not taken by next_abort), dropped the oldest; {} dropped so far",
                  queue->capacity(), dropped);
      }
    }
    auto sending = queue->async_send(std::move(*message), asio::use_awaitable);
    bool taken = co_await std::move(sending);
    // Nobody holds the queue any more but us: nothing left to serve.
    if (!taken || queue.use_count() == 1) break;
  }
  queue->close();
}

asio::awaitable<redis::RResult<std::shared_ptr<AbortQueue>>> subscribe_aborts(
    redis::ConnectionInfo info, std::string channel, std::shared_ptr<rt::StopSignal> closing) {
  auto subscribing = redis::PubSub::subscribe(info, channel);
  auto sub = co_await std::move(subscribing);
  if (!sub) co_return std::move(sub).failure();
  auto queue = AbortQueue::create(kAbortBacklog);
  // On the core's own run time, independent of the loop that asked first.
  asio::co_spawn(rt::make_strand(), forward_aborts(std::move(*sub), queue, std::move(closing)), asio::detached);
  co_return queue;
}

enum class Took { Item, TimedOut, Closed };

// Takes the next id within the time limit. An id that arrives just as the
// time runs out is still taken, never dropped.
asio::awaitable<std::pair<Took, TakenId>> take_for(std::shared_ptr<AbortQueue> queue, std::uint64_t timeout_ms) {
  auto nothing = [](bool closed) { return std::make_pair(closed ? Took::Closed : Took::TimedOut, TakenId()); };
  if (timeout_ms == 0) {
    if (auto item = queue->try_receive()) co_return std::make_pair(Took::Item, TakenId(queue, std::move(*item)));
    co_return nothing(queue->closed());
  }
  if (timeout_ms >= kForeverMs) {
    auto receiving = queue->async_receive(asio::use_awaitable);
    auto item = co_await std::move(receiving);
    if (item) co_return std::make_pair(Took::Item, TakenId(queue, std::move(*item)));
    co_return nothing(queue->closed());
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(timeout_ms));
  auto group = asio::experimental::make_parallel_group(queue->async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, item, ec] = co_await std::move(waiting);
  if (item) co_return std::make_pair(Took::Item, TakenId(queue, std::move(*item)));
  // A receive also ends empty when the caller is cancelled; only a closed
  // queue means the subscription is gone.
  co_return nothing(order[0] == 0 && queue->closed());
}

asio::awaitable<OpResult<TakenId>> next_abort_op(std::shared_ptr<AbortCell> cell,
                                                 std::shared_ptr<rt::StopSignal> closing, redis::ConnectionInfo info,
                                                 std::string channel, std::uint64_t timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto fill = [info, channel, closing]() { return subscribe_aborts(info, channel, closing); };
    auto getting = cell->get(std::move(fill));
    auto queue = co_await std::move(getting);
    if (!queue) co_return fail(std::move(queue).error());
    std::uint64_t left = timeout_ms;
    if (timeout_ms < kForeverMs) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                             .count();
      left = timeout_ms > static_cast<std::uint64_t>(spent) ? timeout_ms - static_cast<std::uint64_t>(spent) : 0;
    }
    auto taking = take_for(*queue, left);
    auto [took, id] = co_await std::move(taking);
    if (took != Took::Closed) co_return std::move(id);
    // The subscription was lost and its ids are handed out: subscribe again
    // rather than report "nothing aborted" while aborts go unseen.
    cell->reset_if(*queue);
  }
}

PyObject* next_abort(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("next_abort", args, nargs, kwnames, {"timeout_ms"}, 1, a)) return nullptr;
  auto timeout = py::to_u64(a[0], "timeout_ms");
  if (!timeout) return nullptr;
  Core& core = core_of(self);
  return py::spawn([cell = core.aborts->cell, closing = core.aborts->closing, info = core.conn_info,
                    channel = core.queue->abort_channel(), timeout = *timeout]() {
    return next_abort_op(cell, closing, info, channel, timeout);
  });
}

}  // namespace

PyMethodDef kAbortMethods[] = {
    {"abort", TOVIK_PY_METHOD(abort), METH_FASTCALL | METH_KEYWORDS,
     "abort($self, task_id, result)\n--\n\n"
     "Aborts a task; resolves to True when accepted, False when it is already done or unknown."},
    {"abort_result", TOVIK_PY_METHOD(abort_result),
     METH_FASTCALL | METH_KEYWORDS,
     "abort_result($self, task_id)\n--\n\n"
     "The result given to abort for a task that is still marked aborted, or None."},
    {"next_abort", TOVIK_PY_METHOD(next_abort),
     METH_FASTCALL | METH_KEYWORDS,
     "next_abort($self, timeout_ms)\n--\n\n"
     "The next aborted task id, or None when none arrived within `timeout_ms`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
