// A consumer: takes one message at a time and carries its task from pickup
// to its final state in Redis.
//
// Between two tasks there is one round trip, not two: when the next message
// is already waiting, its pickup goes out in the same write as the finishing
// transaction of the task before it. Under load the server works through
// its requests in order, so a pickup sent after the finishing reply came
// back would queue behind every other consumer's finishing as well.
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

// Runs a picked-up task and returns the writes that finish it; nothing when
// the pickup failed (the entry stays pending until it is claimed again) or
// no finishing can be sent.
asio::awaitable<std::optional<redis::Pipeline>> run_picked(const Worker& w, RunState& state,
                                                            const redis::Connection& conn,
                                                            const queue::StreamMessage& m,
                                                            queue::Queue::Pickup picked) {
  const auto& q = *w.queue;
  const std::int64_t pickup_ms = now_ms().value_or(0);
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
    co_return std::nullopt;
  }
  if (!picked.marked) {
    TOVIK_LOG(Level::Error, kWorkerTarget, "tovik mark_running failed for {}: {}", m.task_id,
              picked.marked.error().text);
  }
  state.start_task(m);
  if (!picked.payload) {
    TOVIK_LOG(Level::Error, kWorkerTarget, "tovik failed to finalize {}: {}", m.task_id,
              picked.payload.error().text);
    state.end_task(m.task_id);
    co_return std::nullopt;
  }
  auto& [payload, aborted] = *picked.payload;
  if (!payload) {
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
  auto executing = w.executor->execute(m.task_id, *payload, *picked.tries, aborted);
  ExecOutcome outcome = co_await std::move(executing);
  if (outcome.kind == OutcomeKind::Interrupted) {
    // Nothing happened as far as the task is concerned: no metrics, no
    // result, and the try it was given does not count.
    co_return q.interrupt_writes(m);
  }
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::optional<double> wait;
  if (m.enqueue_time > 0) wait = std::max(0.0, static_cast<double>(pickup_ms - m.enqueue_time) / 1000.0);
  w.metrics->record(outcome.task_name, m.lane, tally_of(outcome.kind), duration, wait);

  const std::int64_t now = now_ms().value_or(0);
  if (outcome.kind == OutcomeKind::Retry || outcome.kind == OutcomeKind::RetryAfter) {
    const std::int64_t tries = *picked.tries;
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
  if (finish.dead) finish.payload = std::move(*payload);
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

void report(const Worker& w, const queue::StreamMessage& m, const redis::RResult<queue::Queue::Finished>& finished) {
  if (!finished) {
    TOVIK_LOG(Level::Error, kWorkerTarget, "tovik failed to finalize {}: {}", m.task_id, finished.error().text);
    return;
  }
  if (finished->refused.empty()) return;
  // The rest of the transaction went through: the entry may be gone while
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

}  // namespace

asio::awaitable<void> consumer(Worker w, std::shared_ptr<MessageChannel> rx, std::shared_ptr<RunState> state,
                               redis::Connection conn) {
  const auto& q = *w.queue;
  // The next task, already picked up together with the last finishing.
  std::optional<queue::StreamMessage> m;
  std::optional<queue::Queue::Pickup> picked;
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
      auto picking = q.pickup(conn, m->task_id);
      picked = co_await std::move(picking);
    }

    auto running = run_picked(w, *state, conn, *m, std::move(*picked));
    std::optional<redis::Pipeline> writes = co_await std::move(running);
    picked.reset();
    std::optional<queue::StreamMessage> next;
    if (writes) {
      if (!w.run_stop->fired()) next = rx->try_receive();
      if (next) {
        auto both = q.finish_and_pickup(conn, std::move(*writes), next->task_id);
        auto [finished, next_picked] = co_await std::move(both);
        report(w, *m, finished);
        picked = std::move(next_picked);
      } else {
        auto finishing = q.finish(conn, std::move(*writes));
        auto finished = co_await std::move(finishing);
        report(w, *m, finished);
      }
      state->end_task(m->task_id);
    }
    release(*state, q, *m);
    m = std::move(next);
  }
}

}  // namespace tovik::worker
