// The producer: fetches entries by lane order or lane weights within the
// free slots and lane limits, reclaims stale ones, promotes due delayed
// tasks, and ends a burst run once nothing is left to do.
#include <algorithm>
#include <chrono>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/clock.hpp"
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
    if (budget >= 1 && any_room) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < n; ++i) {
        scan.skip[i] = now < next_scan[i];
        if (!scan.skip[i]) next_scan[i] = now + scan_every;
      }
      auto reading = q.read_batch(conn, cfg.worker_id, room, budget, claim_min_idle_ms(cfg.idle_timeout_ms), scan);
      auto got = co_await std::move(reading);
      if (!got) co_return std::move(got).failure();
      batch = std::move(*got);
      if (batch.empty()) {
        std::vector<std::string> open_lanes;
        for (std::size_t i = 0; i < n; ++i) {
          if (room[i] >= 1) open_lanes.push_back(q.lanes()[i]);
        }
        auto blocking = q.read_blocking(conn, std::move(open_lanes), cfg.worker_id, cfg.poll_block_ms, budget);
        auto waited = co_await std::move(blocking);
        if (!waited) co_return std::move(waited).failure();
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
      auto sending = tx->async_send(m, asio::use_awaitable);
      if (!co_await std::move(sending)) {
        // Nobody takes messages any more; the unsent ones stay pending until
        // some worker claims them.
        state->release(m.id);
        co_return Unit{};
      }
    }

    std::int64_t promoted = 0;
    if (auto now = now_ms()) {
      for (const auto& lane : q.lanes()) {
        auto promoting = q.publish_delayed(conn, lane, *now);
        auto moved = co_await std::move(promoting);
        if (!moved) co_return std::move(moved).failure();
        promoted += *moved;
      }
    }

    if (cfg.burst && all_room && batch.empty() && promoted == 0 &&
        state->free_slots.load(std::memory_order_acquire) >= cfg.prefetch) {
      w.stop->fire();
      co_return Unit{};
    }
  }
}

}  // namespace tovik::worker
