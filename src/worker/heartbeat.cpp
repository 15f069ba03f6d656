// The heartbeat: announces the worker, keeps its entries from being claimed
// by others, trims expired results, and removes its key when the run ends.
#include <chrono>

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

std::int64_t beat_interval_ms(std::int64_t idle_timeout_ms) {
  // Three beats per idle period: a beat may come late by up to two thirds of
  // the period (a stalled loop, a loaded host) before the key expires and the
  // held entries look stale to others. A third of 2 ms or less rounds to
  // nothing, and beating without pause would only load the server.
  constexpr std::int64_t kFloorMs = 100;
  if (idle_timeout_ms < 3) return kFloorMs;
  return idle_timeout_ms / 3;
}

std::int64_t claim_min_idle_ms(std::int64_t idle_timeout_ms) {
  // Below the beat interval even the entries of running tasks would look
  // stale, and the worker would take its own work back.
  if (idle_timeout_ms < 3) return 3 * beat_interval_ms(idle_timeout_ms);
  return idle_timeout_ms;
}

namespace {

asio::awaitable<void> beat(const Worker& w, RunState& state, const redis::Connection& conn) {
  const auto& cfg = w.config;
  std::string text = cfg.info ? *cfg.info
                              : cfg.worker_id + " running=" + std::to_string(state.in_flight_count());
  auto beating = w.queue->heartbeat(conn, cfg.worker_id, std::move(text), cfg.idle_timeout_ms, now_ms().value_or(0),
                                    state.held_by_lane());
  auto r = co_await std::move(beating);
  if (!r) {
    TOVIK_LOG(log::Level::Warn, log::kWorkerTarget, "tovik heartbeat failed: {}", r.error().text);
  } else {
    state.beats.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace

asio::awaitable<void> heartbeat(Worker w, std::shared_ptr<RunState> state, redis::Connection conn,
                                std::shared_ptr<rt::StopSignal> beat_stop) {
  const auto interval = std::chrono::milliseconds(beat_interval_ms(w.config.idle_timeout_ms));
  auto first = beat(w, *state, conn);
  co_await std::move(first);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!beat_stop->fired()) {
    timer.expires_after(interval);
    // The producer asks for a beat at once after an outage, before it
    // looks for stale entries.
    auto group = asio::experimental::make_parallel_group(beat_stop->async_wait(asio::deferred),
                                                         timer.async_wait(asio::deferred),
                                                         state->beat_wanted->async_wait(asio::deferred));
    auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, stopped, ec, wanted] = co_await std::move(waiting);
    if (order[0] == 0) break;
    auto next = beat(w, *state, conn);
    co_await std::move(next);
  }
  auto clearing = w.queue->clear_heartbeat(conn, w.config.worker_id);
  auto cleared = co_await std::move(clearing);
  if (!cleared) {
    TOVIK_LOG(log::Level::Warn, log::kWorkerTarget, "tovik could not clear its heartbeat: {}", cleared.error().text);
  }
}

}  // namespace tovik::worker
