// The records the worker's tasks share: the Worker each task holds a copy
// of, and the per-run state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "platform/redis/url.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/stop_signal.hpp"
#include "queue/queue.hpp"
#include "worker/exec_outcome.hpp"
#include "worker/worker_config.hpp"

namespace tovik::worker {

using MessageChannel = rt::Channel<queue::StreamMessage>;

struct Worker {
  WorkerConfig config;
  redis::ConnectionInfo conn_info;
  std::shared_ptr<queue::Queue> queue;
  std::shared_ptr<metrics::Metrics> metrics;
  std::shared_ptr<TaskExecutor> executor;
  // The object's stop signal: stop() and the end of a burst fire it.
  std::shared_ptr<rt::StopSignal> stop;
  // Fires with `stop`, and also when this run alone must end.
  std::shared_ptr<rt::StopSignal> run_stop;
};

class RunState {
 public:
  RunState(std::int64_t prefetch, std::size_t lanes)
      : free_slots(prefetch), lane_count(lanes), lane_inflight(new std::atomic<std::int64_t>[lanes]) {
    for (std::size_t i = 0; i < lanes; ++i) lane_inflight[i].store(0);
  }

  std::atomic<std::int64_t> free_slots;
  const std::size_t lane_count;
  std::unique_ptr<std::atomic<std::int64_t>[]> lane_inflight;
  std::shared_ptr<rt::Notify> wake = rt::Notify::create();

  // Tasks a consumer is executing: task id → (lane, entry id).
  void start_task(const queue::StreamMessage& m) {
    std::lock_guard lock(mutex_);
    in_flight_[m.task_id] = {m.lane, m.id};
  }
  void end_task(const std::string& task_id) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(task_id);
  }
  std::size_t in_flight_count() const {
    std::lock_guard lock(mutex_);
    return in_flight_.size();
  }

  // Every entry this worker holds in the consumer groups, fetched ahead or
  // running, so the heartbeat keeps all of them from being claimed.
  void hold(const queue::StreamMessage& m) {
    std::lock_guard lock(mutex_);
    held_[m.id] = m.lane;
  }
  void release(const std::string& entry_id) {
    std::lock_guard lock(mutex_);
    held_.erase(entry_id);
  }
  // A message a consumer took just as the run stopped: it goes back to its
  // stream with the ones still in the channel, not run.
  void give_back(queue::StreamMessage m) {
    std::lock_guard lock(mutex_);
    given_back_.push_back(std::move(m));
  }
  std::vector<queue::StreamMessage> take_given_back() {
    std::lock_guard lock(mutex_);
    return std::move(given_back_);
  }

  queue::Queue::EntriesByLane held_by_lane() const {
    queue::Queue::EntriesByLane out;
    std::lock_guard lock(mutex_);
    for (const auto& [entry, lane] : held_) {
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == lane; });
      if (it == out.end()) {
        out.emplace_back(lane, std::vector<std::string>{entry});
      } else {
        it->second.push_back(entry);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> in_flight_;
  std::unordered_map<std::string, std::string> held_;
  std::vector<queue::StreamMessage> given_back_;
};

// The worker's tasks.
boost::asio::awaitable<redis::RResult<Unit>> producer(Worker w, std::shared_ptr<MessageChannel> tx,
                                                      std::shared_ptr<RunState> state, redis::Connection conn);
boost::asio::awaitable<void> consumer(Worker w, std::shared_ptr<MessageChannel> rx, std::shared_ptr<RunState> state,
                                      redis::Connection conn);
boost::asio::awaitable<void> heartbeat(Worker w, std::shared_ptr<RunState> state, redis::Connection conn,
                                       std::shared_ptr<rt::StopSignal> beat_stop);
// The whole run: start-up, the tasks, and the shut-down in order. Fails on a
// start-up error, or (after draining) with the error that ended the producer.
boost::asio::awaitable<redis::RResult<Unit>> run_worker(Worker w);

// The beat interval for an idle timeout.
std::int64_t beat_interval_ms(std::int64_t idle_timeout_ms);
// The idle time after which a pending entry may be taken over: the idle
// timeout, except where the heartbeat cannot beat that often.
std::int64_t claim_min_idle_ms(std::int64_t idle_timeout_ms);

}  // namespace tovik::worker
