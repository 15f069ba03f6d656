// The producer: fetches entries by lane order or lane weights within the
// free slots and lane limits, reclaims stale ones, promotes due delayed
// tasks, and ends a burst run once nothing is left to do.
#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/log/log.hpp"
#include "worker/worker.hpp"

namespace tovik::worker {

namespace asio = boost::asio;

namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(50);

// How often a lane's pending entries are scanned for stale ones. The scan
// costs the server time in proportion to what this worker holds, and an
// entry only becomes stale after the idle timeout, so a busy producer scans
// every tenth of that (at most every 250 ms) instead of on every cycle.
std::chrono::milliseconds claim_interval(std::int64_t idle_timeout_ms) {
  return std::chrono::milliseconds(std::clamp<std::int64_t>(idle_timeout_ms / 10, 0, 250));
}

// Until the run stops, a consumer frees a slot, or 50 ms pass. Returns false
// when the run stopped.
asio::awaitable<bool> idle_wait(const Worker& w, RunState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kIdleWait);
  auto group = asio::experimental::make_parallel_group(w.run_stop->async_wait(asio::deferred),
                                                       state.wake->async_wait(asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, stopped, woken, ec] = co_await std::move(waiting);
  co_return !w.run_stop->fired();
}

// NOGROUP: a server restarted without its data has lost the groups, which
// the recovery makes again.
bool producer_transient(const redis::Error& e) { return transient(e) || e.code == "NOGROUP"; }

class Outage {
 public:
  enum class Next { Retry, Fail, Stop };

  explicit Outage(std::int64_t limit_ms) : limit_(std::chrono::milliseconds(std::max<std::int64_t>(limit_ms, 0))) {}

  // After a failed command: waits with back-off, then makes sure the groups
  // exist again (a server restarted without its data has none) before the
  // cycle is tried once more.
  asio::awaitable<Next> recover(redis::Error err, const Worker& w, const redis::Connection& conn) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
      if (!producer_transient(err) || limit_.count() == 0) co_return Next::Fail;
      const auto now = Clock::now();
      if (!since_) {
        since_ = now;
        TOVIK_LOG(log::Level::Warn, log::kWorkerTarget, "tovik producer cannot reach Redis, retrying for up to {} ms: {}",
                  limit_.count(), err.text);
      }
      // In milliseconds: a limit near the 64-bit maximum must not overflow.
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since_);
      if (spent >= limit_) co_return Next::Fail;
      const auto left = limit_ - spent;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::min(backoff_, left));
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
      auto group = asio::experimental::make_parallel_group(w.run_stop->async_wait(asio::deferred),
                                                           timer.async_wait(asio::deferred));
      auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      co_await std::move(waiting);
      if (w.run_stop->fired()) co_return Next::Stop;
      auto grouping = w.queue->ensure_groups(conn);
      auto grouped = co_await std::move(grouping);
      if (grouped) co_return Next::Retry;
      err = std::move(grouped).error();
    }
  }

  // A cycle went through: the outage, if any, is over. True when there
  // was one.
  bool recovered() {
    if (!since_) return false;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *since_);
    TOVIK_LOG(log::Level::Info, log::kWorkerTarget, "tovik producer reconnected after {} ms", ms.count());
    since_.reset();
    backoff_ = kFirstBackoff;
    return true;
  }

 private:
  static constexpr std::chrono::milliseconds kFirstBackoff{50};
  static constexpr std::chrono::milliseconds kMaxBackoff{1000};
  const std::chrono::milliseconds limit_;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

}  // namespace

asio::awaitable<redis::RResult<Unit>> producer(Worker w, std::shared_ptr<MessageChannel> tx,
                                               std::shared_ptr<RunState> state, redis::Connection conn) {
  // The channel's sending end goes with the producer, whatever way it ends.
  struct CloseOnExit {
    std::shared_ptr<MessageChannel> ch;
    ~CloseOnExit() { ch->close(); }
  } close_on_exit{tx};

  const auto& q = *w.queue;
  const auto& cfg = w.config;
  const std::size_t n = std::min(cfg.limits.size(), state->lane_count);
  std::vector<std::int64_t> room(n, 0);
  using Clock = std::chrono::steady_clock;
  const auto scan_every = claim_interval(cfg.idle_timeout_ms);
  std::vector<Clock::time_point> next_scan(n, Clock::time_point::min());
  queue::Queue::ClaimScan scan(n);
  Outage outage(cfg.reconnect_timeout_ms);
  // A named object: read_batch keeps a reference to it across its awaits.
  const queue::Queue::Holds holds = [&state](const std::string& entry) { return state->holds(entry); };
  // Stale entries are looked for only after a beat of our own has reached
  // Redis since the last (re)connection: an outage stops every beat, and
  // our own entries would look as stale as anybody's. After an outage the
  // other workers get one idle timeout to beat again as well; until then
  // their keys may have expired although they live.
  std::uint64_t beats_before = 0;
  Clock::time_point no_claims_until = Clock::time_point::min();
  // The first beat goes out as the run starts; a stale entry found at once
  // is taken over before newer ones, so the first scan waits for it a
  // little.
  for (int i = 0; i < 100 && state->beats.load(std::memory_order_acquire) == 0 && !w.run_stop->fired(); ++i) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Ends the producer on an error, unless Redis is only away for a while.
#define TOVIK_RETRY_OR_FAIL(result)                                         \
  {                                                                         \
    auto recovering = outage.recover((result).error(), w, conn);            \
    auto next = co_await std::move(recovering);                             \
    if (next == Outage::Next::Retry) continue;                              \
    if (next == Outage::Next::Stop) co_return Unit{};                       \
    co_return std::move(result).failure();                                  \
  }

  for (;;) {
    if (w.run_stop->fired()) co_return Unit{};
    const std::int64_t budget = std::max<std::int64_t>(state->free_slots.load(std::memory_order_acquire), 0);
    bool any_room = false;
    bool all_room = budget >= 1;
    for (std::size_t i = 0; i < n; ++i) {
      room[i] = std::max<std::int64_t>(cfg.limits[i] - state->lane_inflight[i].load(std::memory_order_acquire), 0);
      any_room = any_room || room[i] >= 1;
      all_room = all_room && room[i] >= 1;
    }

    std::vector<queue::StreamMessage> batch;
    // Outcomes that wait for Redis are written before anything new is taken.
    if (budget >= 1 && any_room && !state->outcomes_waiting()) {
      const auto now = Clock::now();
      const bool may_claim = state->beats.load(std::memory_order_acquire) > beats_before && now >= no_claims_until;
      for (std::size_t i = 0; i < n; ++i) {
        scan.skip[i] = !may_claim || now < next_scan[i];
        if (!scan.skip[i]) next_scan[i] = now + scan_every;
      }
      auto reading =
          q.read_batch(conn, cfg.worker_id, room, budget, claim_min_idle_ms(cfg.idle_timeout_ms), scan, holds);
      auto got = co_await std::move(reading);
      if (!got) TOVIK_RETRY_OR_FAIL(got);
      batch = std::move(*got);
      if (batch.empty()) {
        std::vector<std::string> open_lanes;
        for (std::size_t i = 0; i < n; ++i) {
          if (room[i] >= 1) open_lanes.push_back(q.lanes()[i]);
        }
        auto blocking = q.read_blocking(conn, std::move(open_lanes), cfg.worker_id, cfg.poll_block_ms, budget);
        auto waited = co_await std::move(blocking);
        if (!waited) TOVIK_RETRY_OR_FAIL(waited);
        batch = std::move(*waited);
      }
    } else {
      auto waiting = idle_wait(w, *state);
      if (!co_await std::move(waiting)) co_return Unit{};
    }

    for (auto& m : batch) {
      state->free_slots.fetch_sub(1, std::memory_order_acq_rel);
      state->lane_inflight[q.lane_index(m.lane)].fetch_add(1, std::memory_order_acq_rel);
      state->hold(m);
      // The batch is not read again: all but the entry id, which a failed
      // send still needs, moves on with the message instead of a copy.
      auto sending = tx->async_send(
          queue::StreamMessage{m.id, std::move(m.task_id), std::move(m.lane), m.enqueue_time}, asio::use_awaitable);
      if (!co_await std::move(sending)) {
        // Nobody takes messages any more; the unsent ones stay pending until
        // some worker claims them.
        state->release(m.id);
        co_return Unit{};
      }
    }

    std::int64_t promoted = 0;
    std::optional<redis::RResult<std::int64_t>> promote_failed;
    if (auto now = now_ms()) {
      for (const auto& lane : q.lanes()) {
        auto promoting = q.publish_delayed(conn, lane, *now);
        auto moved = co_await std::move(promoting);
        if (!moved) {
          promote_failed = std::move(moved);
          break;
        }
        promoted += *moved;
      }
    }
    if (promote_failed) TOVIK_RETRY_OR_FAIL(*promote_failed);
    if (outage.recovered()) {
      beats_before = state->beats.load(std::memory_order_acquire);
      state->beat_wanted->notify();
      no_claims_until = Clock::now() + std::chrono::milliseconds(claim_min_idle_ms(cfg.idle_timeout_ms));
    }

    if (cfg.burst && all_room && batch.empty() && promoted == 0 &&
        state->free_slots.load(std::memory_order_acquire) >= cfg.prefetch) {
      w.stop->fire();
      co_return Unit{};
    }
  }
#undef TOVIK_RETRY_OR_FAIL
}

}  // namespace tovik::worker
