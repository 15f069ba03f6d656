// A consumer: takes one message at a time and carries its task from pickup
// to its final state in Redis.
#include <chrono>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "worker/worker.hpp"

namespace tovik::worker {

namespace asio = boost::asio;
using log::Level;
using log::kWorkerTarget;

namespace {

asio::awaitable<redis::RResult<Unit>> execute_and_finish(const Worker& w, const redis::Connection& conn,
                                                         const queue::StreamMessage& m, std::int64_t tries,
                                                         std::int64_t pickup_ms,
                                                         std::optional<std::string> payload, bool aborted) {
  const auto& q = *w.queue;
  if (!payload) {
    TOVIK_LOG(Level::Warn, kWorkerTarget, "tovik task {} expired before running", m.task_id);
    auto discarding = q.discard(conn, m);
    co_return co_await std::move(discarding);
  }

  const auto start = std::chrono::steady_clock::now();
  auto executing = w.executor->execute(m.task_id, *payload, tries, aborted);
  ExecOutcome outcome = co_await std::move(executing);
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::optional<double> wait;
  if (m.enqueue_time > 0) wait = std::max(0.0, static_cast<double>(pickup_ms - m.enqueue_time) / 1000.0);
  w.metrics->record(outcome.task_name, m.lane, outcome.kind, duration, wait);

  const std::int64_t now = now_ms().value_or(0);
  if (outcome.kind == OutcomeKind::Retry || outcome.kind == OutcomeKind::RetryAfter) {
    const std::int64_t delay = outcome.kind == OutcomeKind::RetryAfter ? outcome.delay_ms : tries * tries * 1000;
    auto retrying = q.retry_later(conn, m, now + delay);
    co_return co_await std::move(retrying);
  }
  queue::Queue::Finish finish;
  finish.result = std::move(outcome.result);
  finish.result_ttl_ms = w.config.result_ttl_ms;
  finish.now_ms = now;
  finish.dead = outcome.kind == OutcomeKind::Dead;
  if (finish.dead) finish.payload = std::move(*payload);
  auto completing = q.complete(conn, m, std::move(finish));
  co_return co_await std::move(completing);
}

asio::awaitable<void> run_task(const Worker& w, RunState& state, const redis::Connection& conn,
                               const queue::StreamMessage& m) {
  const auto& q = *w.queue;
  const std::size_t lane = q.lane_index(m.lane);
  const std::int64_t pickup_ms = now_ms().value_or(0);

  auto picking = q.pickup(conn, m.task_id);
  auto picked = co_await std::move(picking);
  if (!picked.tries) {
    // Neither run nor acknowledged: the entry stays pending and is claimed
    // again once idle.
    TOVIK_LOG(Level::Error, kWorkerTarget, "tovik incr_retry failed for {}: {}", m.task_id,
              picked.tries.error().text);
    if (picked.marked) {
      // The running mark went out in the same write; take it back.
      auto unmarking = q.unmark_running(conn, m.task_id);
      (void)co_await std::move(unmarking);
    }
  } else {
    if (!picked.marked) {
      TOVIK_LOG(Level::Error, kWorkerTarget, "tovik mark_running failed for {}: {}", m.task_id,
                picked.marked.error().text);
    }
    state.start_task(m);
    redis::RResult<Unit> finished = Unit{};
    if (!picked.payload) {
      finished = std::move(picked.payload).failure();
    } else {
      auto& [payload, aborted] = *picked.payload;
      auto running = execute_and_finish(w, conn, m, *picked.tries, pickup_ms, std::move(payload), aborted);
      finished = co_await std::move(running);
    }
    if (!finished) {
      TOVIK_LOG(Level::Error, kWorkerTarget, "tovik failed to finalize {}: {}", m.task_id, finished.error().text);
    }
    state.end_task(m.task_id);
  }
  state.release(m.id);
  state.lane_inflight[lane < state.lane_count ? lane : 0].fetch_sub(1, std::memory_order_acq_rel);
  state.free_slots.fetch_add(1, std::memory_order_acq_rel);
  state.wake->notify();
}

}  // namespace

asio::awaitable<void> consumer(Worker w, std::shared_ptr<MessageChannel> rx, std::shared_ptr<RunState> state,
                               redis::Connection conn) {
  for (;;) {
    if (w.run_stop->fired()) co_return;
    auto m = rx->try_receive();
    if (!m) {
      auto group = asio::experimental::make_parallel_group(rx->async_receive(asio::deferred),
                                                           w.run_stop->async_wait(asio::deferred));
      auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      auto [order, item, stopped] = co_await std::move(waiting);
      if (!item) co_return;
      m = std::move(item);
      if (w.run_stop->fired()) {
        // Taken just as the run stopped: it goes back to its stream with
        // the others that were fetched ahead, instead of running now.
        state->give_back(std::move(*m));
        co_return;
      }
    }
    auto running = run_task(w, *state, conn, *m);
    co_await std::move(running);
  }
}

}  // namespace tovik::worker
