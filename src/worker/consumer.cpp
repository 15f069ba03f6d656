// A consumer: takes one message at a time and carries its task from pickup
// to its final state in Redis.
//
// Between two tasks there is one round trip, not two: when the next message
// is already waiting, its pickup goes out in the same write as the finishing
// of the task before it. Under load the server works through its requests
// in order, so a pickup sent after the finishing reply came back would
// queue behind every other consumer's finishing as well. The finishings
// (and those pickups) of all consumers whose tasks end while one batch is
// on its way go out together in the next (finish_batcher.hpp).
//
// Redis away (a restart, a failover, a lost connection): an outcome that
// cannot be written is kept, with its entry still held, and written once
// Redis is back, in the order the tasks ended, before any consumer picks up
// new work; a pickup whose reply was lost is sent again, and counts no
// second try. Both give up after the worker's reconnect time limit.
#include <chrono>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "worker/finish_batcher.hpp"
#include "worker/worker.hpp"

namespace tovik::worker {

namespace asio = boost::asio;
using log::Level;
using log::kWorkerTarget;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

constexpr std::chrono::milliseconds kPoll{20};

// Nothing new starts while outcomes of earlier tasks wait to be written.
asio::awaitable<void> until_written(const RunState& state) {
  while (state.outcomes_waiting()) co_await pause(kPoll);
}

// Back-off between attempts of one write while Redis is away, within the
// worker's reconnect time limit.
class Backoff {
 public:
  explicit Backoff(std::int64_t limit_ms) : limit_(std::chrono::milliseconds(std::max<std::int64_t>(limit_ms, 0))) {}

  // After a failed attempt: waits, and says whether to try again.
  asio::awaitable<bool> again(const redis::Error& e) {
    if (!transient(e) || limit_.count() == 0) co_return false;
    const auto now = std::chrono::steady_clock::now();
    if (!since_) since_ = now;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since_);
    if (spent >= limit_) co_return false;
    co_await pause(std::min(wait_, limit_ - spent));
    wait_ = std::min(wait_ * 2, std::chrono::milliseconds(1000));
    co_return true;
  }

 private:
  const std::chrono::milliseconds limit_;
  std::chrono::milliseconds wait_{50};
  std::optional<std::chrono::steady_clock::time_point> since_;
};

// A failed write tried again until it goes through, fails for good, or the
// time limit passes; it waits for its turn behind outcomes that failed
// before it, so that they reach Redis in the order their tasks ended.
template <class T, class Attempt>
asio::awaitable<redis::RResult<T>> keep_trying(RunState& state, std::int64_t limit_ms, redis::RResult<T> last,
                                               Attempt attempt) {
  if (last || !transient(last.error()) || limit_ms <= 0) co_return last;
  const auto ticket = state.wait_to_write();
  Backoff backoff(limit_ms);
  while (co_await backoff.again(last.error())) {
    while (!state.turn_to_write(ticket)) co_await pause(kPoll);
    last = co_await attempt();
    if (last || !transient(last.error())) break;
  }
  state.written(ticket);
  co_return last;
}

metrics::Tally tally_of(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Done: return metrics::Tally::Done;
    case OutcomeKind::Retry:
    case OutcomeKind::RetryAfter: return metrics::Tally::Retried;
    case OutcomeKind::Aborted: return metrics::Tally::Aborted;
    case OutcomeKind::Failed:
    case OutcomeKind::Dead:
    case OutcomeKind::Interrupted: break;
  }
  return metrics::Tally::Failed;
}

// How a task that was picked up leaves the worker: its finishing writes,
// or back to its stream unrun.
struct PutBack {};
using Settlement = std::variant<queue::Writes, PutBack>;

// Runs a picked-up task and returns how to settle it.
asio::awaitable<Settlement> run_picked(const Worker& w, const redis::Connection& conn, const queue::StreamMessage& m,
                                       queue::Queue::Pickup& picked, std::int64_t pickup_ms) {
  const auto& q = *w.queue;
  if (!picked.payload) {
    // An abort finishes a waiting task at once and leaves its entry for
    // whoever reads it; only a task that ended without a result expired.
    auto checking = q.has_result(conn, m.task_id);
    auto finished = co_await std::move(checking);
    if (finished && *finished) {
      TOVIK_LOG(Level::Debug, kWorkerTarget, "tovik task {} was finished before it ran, dropped", m.task_id);
    } else {
      TOVIK_LOG(Level::Warn, kWorkerTarget, "tovik task {} expired before running", m.task_id);
    }
    co_return q.discard_writes(m);
  }
  const auto start = std::chrono::steady_clock::now();
  auto executing = w.executor->execute(m.task_id, *picked.payload, picked.tries, picked.aborted);
  ExecOutcome outcome = co_await std::move(executing);
  if (outcome.kind == OutcomeKind::Interrupted) {
    // Nothing happened as far as the task is concerned: no metrics, no
    // result, and the try it was given does not count.
    co_return PutBack{};
  }
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::optional<double> wait;
  if (m.enqueue_time > 0) wait = std::max(0.0, static_cast<double>(pickup_ms - m.enqueue_time) / 1000.0);
  w.metrics->record(outcome.task_name, m.lane, tally_of(outcome.kind), duration, wait);

  const std::int64_t now = now_ms().value_or(0);
  if (outcome.kind == OutcomeKind::Retry || outcome.kind == OutcomeKind::RetryAfter) {
    const std::int64_t tries = picked.tries;
    // The back-off squares the try count; past 10^7 tries it would pass 100
    // years anyway.
    const bool huge = tries > 10'000'000 || tries < -10'000'000;
    const std::int64_t delay = outcome.kind == OutcomeKind::RetryAfter ? outcome.delay_ms
                               : huge                                    ? kMaxDurationMs
                                                                         : tries * tries * 1000;
    co_return q.retry_writes(m, saturating_add(now, clamp_duration_ms(delay)));
  }
  queue::Queue::Finish finish;
  finish.result = std::move(outcome.result);
  finish.result_ttl_ms = w.config.result_ttl_ms;
  finish.now_ms = now;
  finish.dead = outcome.kind == OutcomeKind::Dead;
  if (finish.dead) finish.payload = std::move(*picked.payload);
  finish.step = std::move(outcome.step);
  co_return q.complete_writes(m, finish);
}

// Gives the message's slot back once its task is over.
void release(RunState& state, const queue::Queue& q, const queue::StreamMessage& m) {
  const std::size_t lane = q.lane_index(m.lane);
  state.release(m.id);
  state.lane_inflight[lane < state.lane_count ? lane : 0].fetch_sub(1, std::memory_order_acq_rel);
  state.free_slots.fetch_add(1, std::memory_order_acq_rel);
  state.wake->notify();
}

void taken_over(const queue::StreamMessage& m) {
  TOVIK_LOG(Level::Warn, kWorkerTarget, "tovik dropped the outcome of {}: another worker holds its entry now",
            m.task_id);
}

void report(const Worker& w, const queue::StreamMessage& m, const redis::RResult<queue::Queue::Finished>& finished,
            bool retried) {
  if (!finished) {
    TOVIK_LOG(Level::Error, kWorkerTarget, "tovik failed to finalize {}: {}", m.task_id, finished.error().text);
    return;
  }
  if (finished->settled == queue::Queue::Settled::TakenOver) return taken_over(m);
  if (finished->settled == queue::Queue::Settled::Gone) {
    if (retried) {
      // Most likely the first attempt went through and only its reply
      // was lost.
      TOVIK_LOG(Level::Info, kWorkerTarget, "tovik found {} settled when it wrote its outcome again", m.task_id);
    } else {
      TOVIK_LOG(Level::Warn, kWorkerTarget, "tovik dropped the outcome of {}: its entry was settled already",
                m.task_id);
    }
    return;
  }
  if (finished->refused.empty()) return;
  // The rest of the finishing went through: the entry may be gone while
  // the result is not stored. Nothing can take that back; it must be seen.
  std::string refused;
  for (const auto& r : finished->refused) {
    if (!refused.empty()) refused += "; ";
    refused += r;
  }
  const std::uint64_t total = w.metrics->note_partial_finish();
  TOVIK_LOG_F(Level::Error, kWorkerTarget, ({{"partial_finishes", total}}), "tovik finished {} only in part: {}",
              m.task_id, refused);
}

using PickupResult = redis::RResult<queue::Queue::Pickup>;

// A pickup that failed because Redis was away goes again once it is back
// (after the outcomes waiting before it): it is the same delivery, so the
// try it may already have counted is not counted twice. Pickups of several
// consumers go out together, with the finishings on their way.
asio::awaitable<PickupResult> pick_up(const Worker& w, RunState& state, FinishBatcher& batcher,
                                      const queue::StreamMessage& m, std::optional<PickupResult> first) {
  auto attempt = [&]() -> asio::awaitable<PickupResult> {
    co_await until_written(state);
    auto picking = batcher.settle(queue::Queue::Settling{nullptr, 0, nullptr, &m});
    auto outcome = co_await std::move(picking);
    co_return std::move(*outcome.picked);
  };
  // (No co_await inside a conditional expression: GCC destroys its
  // temporaries twice.)
  std::optional<PickupResult> got = std::move(first);
  if (!got) got = co_await attempt();
  PickupResult r = std::move(*got);
  if (r || !transient(r.error())) co_return r;
  Backoff backoff(w.config.reconnect_timeout_ms);
  while (!w.run_stop->fired()) {
    if (!co_await backoff.again(r.error())) break;
    r = co_await attempt();
    if (r || !transient(r.error())) break;
  }
  co_return r;
}

}  // namespace

asio::awaitable<void> consumer(Worker w, std::shared_ptr<MessageChannel> rx, std::shared_ptr<RunState> state,
                               redis::Connection conn, std::shared_ptr<FinishBatcher> batcher) {
  const auto& q = *w.queue;
  const auto& me = w.config.worker_id;
  const std::int64_t limit_ms = w.config.reconnect_timeout_ms;
  // The next task, and its pickup if it went out with the last finishing.
  std::optional<queue::StreamMessage> m;
  std::optional<PickupResult> first_pickup;
  for (;;) {
    if (!m) {
      if (w.run_stop->fired()) co_return;
      m = rx->try_receive();
      if (!m) {
        auto group = asio::experimental::make_parallel_group(rx->async_receive(asio::deferred),
                                                             w.run_stop->async_wait(asio::deferred));
        auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto [order, item, stopped] = co_await std::move(waiting);
        if (!item) co_return;
        if (w.run_stop->fired()) {
          // Taken just as the run stopped: it goes back to its stream with
          // the others that were fetched ahead, instead of running now.
          state->give_back(std::move(*item));
          co_return;
        }
        m = std::move(item);
      }
    }

    const std::int64_t pickup_ms = now_ms().value_or(0);
    auto picking = pick_up(w, *state, *batcher, *m, std::move(first_pickup));
    PickupResult picked = co_await std::move(picking);
    first_pickup.reset();
    if (!picked) {
      // Neither run nor acknowledged: the entry stays pending and is
      // claimed again once idle, or goes back with the others at a stop.
      TOVIK_LOG(Level::Error, kWorkerTarget, "tovik incr_retry failed for {}: {}", m->task_id, picked.error().text);
      if (w.run_stop->fired() && transient(picked.error())) {
        state->give_back(std::move(*m));
        m.reset();
        co_return;
      }
      release(*state, q, *m);
      m.reset();
      continue;
    }
    if (picked->wake_lane) state->limit_wakeups->add(*picked->wake_lane, picked->wake_in_ms);
    if (picked->waits) {
      TOVIK_LOG(Level::Debug, kWorkerTarget, "tovik task {} waits for its run limits", m->task_id);
      release(*state, q, *m);
      m.reset();
      continue;
    }
    if (!picked->owned) {
      TOVIK_LOG(Level::Warn, kWorkerTarget, "tovik task {} was taken over by another worker before it started",
                m->task_id);
      release(*state, q, *m);
      m.reset();
      continue;
    }

    state->start_task();
    auto running = run_picked(w, conn, *m, *picked, pickup_ms);
    Settlement settlement = co_await std::move(running);
    if (auto* writes = std::get_if<queue::Writes>(&settlement); writes && picked->limits) {
      writes->under_limits(std::move(*picked->limits));
    }
    const std::int64_t deliveries = picked->deliveries;
    std::optional<queue::StreamMessage> next;
    if (auto* writes = std::get_if<queue::Writes>(&settlement)) {
      auto attempt = [&]() -> asio::awaitable<redis::RResult<queue::Queue::Finished>> {
        auto finishing = q.finish(conn, *m, me, deliveries, *writes);
        co_return co_await std::move(finishing);
      };
      std::optional<redis::RResult<queue::Queue::Finished>> finished;
      const bool deferred = state->outcomes_waiting();
      if (deferred) {
        // Behind outcomes that wait for Redis: in their order, after them.
        finished = fail(redis::Error::io("waiting for earlier outcomes"));
      } else {
        if (!w.run_stop->fired()) next = rx->try_receive();
        queue::Queue::Settling settling{&*m, deliveries, writes, next ? &*next : nullptr};
        auto settled = batcher->settle(settling);
        auto outcome = co_await std::move(settled);
        finished = std::move(outcome.finished);
        if (outcome.picked) first_pickup = std::move(*outcome.picked);
      }
      const bool retried = !deferred && !*finished;
      auto trying = keep_trying(*state, limit_ms, std::move(*finished), attempt);
      auto result = co_await std::move(trying);
      report(w, *m, result, retried);
    } else {
      auto attempt = [&]() -> asio::awaitable<redis::RResult<bool>> {
        auto putting = q.put_back(conn, *m, me, deliveries);
        co_return co_await std::move(putting);
      };
      std::optional<redis::RResult<bool>> first;
      if (state->outcomes_waiting()) {
        first = fail(redis::Error::io("waiting for earlier outcomes"));
      } else {
        first = co_await attempt();
      }
      auto trying = keep_trying(*state, limit_ms, std::move(*first), attempt);
      auto put = co_await std::move(trying);
      if (!put) {
        TOVIK_LOG(Level::Error, kWorkerTarget, "tovik failed to finalize {}: {}", m->task_id, put.error().text);
      } else if (!*put) {
        taken_over(*m);
      }
    }
    state->end_task();
    release(*state, q, *m);
    m = std::move(next);
  }
}

}  // namespace tovik::worker
