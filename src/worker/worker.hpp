// The records the worker's tasks share: the Worker each task holds a copy
// of, and the per-run state.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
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
#include "worker/limit_wakeups.hpp"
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
  std::shared_ptr<LimitWakeups> limit_wakeups = std::make_shared<LimitWakeups>();

  // Runs a consumer is executing, for the heartbeat's card and the run's
  // last log line: a count is all they read.
  void start_task() { running_.fetch_add(1, std::memory_order_relaxed); }
  void end_task() { running_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t in_flight_count() const { return running_.load(std::memory_order_relaxed); }

  // Every entry this worker holds in the consumer groups, fetched ahead or
  // running, so the heartbeat keeps all of them from being claimed and the
  // producer never takes one of them over again. Counted: an entry that
  // another worker took over and that came back to us is held twice until
  // its first run has let go of it.
  void hold(const queue::StreamMessage& m) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(m.id);
    if (it == held_.end()) {
      it = spare_.empty() ? held_.try_emplace(m.id).first : reuse(m.id);
      it->second.first = m.lane;
      it->second.second = 0;
    }
    ++it->second.second;
  }
  void release(const std::string& entry_id) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(entry_id);
    if (it == held_.end() || --it->second.second > 0) return;
    if (spare_.size() < kSpareNodes) {
      spare_.push_back(held_.extract(it));
    } else {
      held_.erase(it);
    }
  }
  bool holds(const std::string& entry_id) const {
    std::lock_guard lock(mutex_);
    return held_.count(entry_id) != 0;
  }

  // Outcomes that could not be written while Redis was away, in the order
  // their tasks ended. Each consumer holds at most one; while any waits,
  // the worker starts and fetches nothing new.
  std::uint64_t wait_to_write() {
    std::lock_guard lock(mutex_);
    unwritten_.push_back(++last_ticket_);
    return last_ticket_;
  }
  bool turn_to_write(std::uint64_t ticket) const {
    std::lock_guard lock(mutex_);
    return !unwritten_.empty() && unwritten_.front() == ticket;
  }
  void written(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    unwritten_.erase(std::remove(unwritten_.begin(), unwritten_.end(), ticket), unwritten_.end());
  }
  bool outcomes_waiting() const {
    std::lock_guard lock(mutex_);
    return !unwritten_.empty();
  }

  // Beats that reached Redis; the producer asks for one and waits for it
  // before it looks for stale entries after an outage.
  std::atomic<std::uint64_t> beats{0};
  std::shared_ptr<rt::Notify> beat_wanted = rt::Notify::create();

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
    for (const auto& [entry, h] : held_) {
      const auto& lane = h.first;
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
  std::atomic<std::size_t> running_{0};
  using Held = std::unordered_map<std::string, std::pair<std::string, int>>;
  // A held entry's node, kept when let go for the next one to take: an
  // entry is held and let go once a task, and the node and its id's text
  // would otherwise be allocated and freed each time.
  Held::iterator reuse(const std::string& entry_id) {
    Held::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = entry_id;
    return held_.insert(std::move(node)).position;
  }
  static constexpr std::size_t kSpareNodes = 256;
  Held held_;
  std::vector<Held::node_type> spare_;
  std::deque<std::uint64_t> unwritten_;
  std::uint64_t last_ticket_ = 0;
  std::vector<queue::StreamMessage> given_back_;
};

// The worker's tasks.
boost::asio::awaitable<redis::RResult<Unit>> producer(Worker w, std::shared_ptr<MessageChannel> tx,
                                                      std::shared_ptr<RunState> state, redis::Connection conn);
class FinishBatcher;
boost::asio::awaitable<void> consumer(Worker w, std::shared_ptr<MessageChannel> rx, std::shared_ptr<RunState> state,
                                      redis::Connection conn, std::shared_ptr<FinishBatcher> batcher);
boost::asio::awaitable<void> heartbeat(Worker w, std::shared_ptr<RunState> state, redis::Connection conn,
                                       std::shared_ptr<rt::StopSignal> beat_stop);
// The whole run: start-up, the tasks, and the shut-down in order. Fails on a
// start-up error, or (after draining) with the error that ended the producer.
boost::asio::awaitable<redis::RResult<Unit>> run_worker(Worker w);

// The beat interval for an idle timeout.
std::int64_t beat_interval_ms(std::int64_t idle_timeout_ms);
// Redis away for a moment (a restart, a failover, a dropped connection) or
// still loading its data: worth waiting for within the reconnect time
// limit. READONLY and UNBLOCKED come from a primary that a failover has
// just turned into a replica, NOREPLICAS from one cut off from its replicas.
inline bool transient(const redis::Error& e) {
  return e.is_io() || e.code == "LOADING" || e.code == "MASTERDOWN" || e.code == "TRYAGAIN" ||
         e.code == "READONLY" || e.code == "UNBLOCKED" || e.code == "NOREPLICAS" || e.code == "CLUSTERDOWN";
}

// The idle time after which a pending entry may be taken over: the idle
// timeout, except where the heartbeat cannot beat that often.
std::int64_t claim_min_idle_ms(std::int64_t idle_timeout_ms);

}  // namespace tovik::worker
