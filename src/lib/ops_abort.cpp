// abort, next_abort.
#include <atomic>
#include <chrono>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/ops.hpp"
#include "lib/py_values.hpp"
#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "platform/python/args.hpp"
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

// Puts an id published on the abort channel into the queue. When the queue
// is full the oldest id makes room: the newest aborts are the ones still
// worth acting on.
void forward_abort(AbortQueue& queue, std::atomic<std::uint64_t>& dropped, std::string message) {
  if (!queue::is_utf8(message)) {
    TOVIK_LOG(log::Level::Warn, log::kCoreTarget, "tovik unreadable abort message: {}",
              "invalid utf-8 in the message body");
    return;
  }
  // Ids given back by cancelled calls may fill it past capacity: the loop
  // makes room until this one fits.
  while (!queue.try_send(message)) {
    if (queue.closed() || !queue.try_receive()) return;
    const auto n = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n == 1 || n % 1000 == 0) {
      TOVIK_LOG(log::Level::Warn, log::kCoreTarget,
                "tovik abort queue full ({} ids not taken by next_abort), dropped the oldest; {} dropped so far",
                queue.capacity(), n);
    }
  }
}

asio::awaitable<redis::RResult<AbortFeed>> subscribe_aborts(std::shared_ptr<redis::SubscriptionHub> hub,
                                                            std::string channel) {
  auto queue = AbortQueue::create(kAbortBacklog);
  std::weak_ptr<AbortQueue> weak = queue;
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sub = std::make_shared<redis::Subscriber>(
      std::move(channel), true,
      [weak, dropped](std::string body) {
        if (auto q = weak.lock()) forward_abort(*q, *dropped, std::move(body));
      },
      // The subscription is gone for good (the object went away, or the
      // server refused it): next_abort answers at once and subscribes anew.
      [weak](const redis::Error&) {
        if (auto q = weak.lock()) q->close();
      });
  // A call cancelled before the confirmation leaves nothing subscribed.
  struct Pending {
    std::shared_ptr<redis::SubscriptionHub> hub;
    std::shared_ptr<redis::Subscriber> sub;
    bool kept = false;
    ~Pending() {
      if (!kept) hub->leave(sub);
    }
  } pending{hub, sub};
  hub->join(sub);
  auto seen = sub->seen();
  while (!seen.confirmed && !seen.failure) {
    auto waking = sub->wake()->async_wait(asio::use_awaitable);
    co_await std::move(waking);
    seen = sub->seen();
  }
  if (seen.failure) co_return fail(std::move(*seen.failure));
  pending.kept = true;
  co_return AbortFeed{std::move(queue), std::move(sub)};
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
                                                 std::shared_ptr<redis::SubscriptionHub> hub, std::string channel,
                                                 std::uint64_t timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto fill = [hub, channel]() { return subscribe_aborts(hub, channel); };
    auto getting = cell->get(std::move(fill));
    auto feed = co_await std::move(getting);
    if (!feed) co_return fail(std::move(feed).error());
    std::uint64_t left = timeout_ms;
    if (timeout_ms < kForeverMs) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                             .count();
      left = timeout_ms > static_cast<std::uint64_t>(spent) ? timeout_ms - static_cast<std::uint64_t>(spent) : 0;
    }
    auto taking = take_for(feed->queue, left);
    auto [took, id] = co_await std::move(taking);
    if (took != Took::Closed) co_return std::move(id);
    // The subscription is gone and its ids are handed out: subscribe again
    // rather than report "nothing aborted" while aborts go unseen.
    cell->reset_if(*feed);
  }
}

PyObject* next_abort(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("next_abort", args, nargs, kwnames, {"timeout_ms"}, 1, a)) return nullptr;
  auto timeout = py::to_u64(a[0], "timeout_ms");
  if (!timeout) return nullptr;
  Core& core = core_of(self);
  return py::spawn([cell = core.aborts->cell, hub = core.subscriptions->hub, channel = core.queue->abort_channel(),
                    timeout = *timeout]() { return next_abort_op(cell, hub, channel, timeout); });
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
