// The run: connections, consumer groups, the tasks, and the order of
// shut-down.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "worker/finish_batcher.hpp"
#include "worker/worker.hpp"

namespace tovik::worker {

namespace asio = boost::asio;
using log::Level;
using log::kWorkerTarget;

namespace {

// Spawns `task` on a strand of its own; the returned signal fires when it
// has ended, however it ended.
template <class Awaitable>
std::shared_ptr<rt::StopSignal> spawn_joinable(Awaitable task) {
  auto done = rt::StopSignal::create();
  asio::co_spawn(rt::make_strand(), std::move(task), [done](std::exception_ptr) { done->fire(); });
  return done;
}

asio::awaitable<void> join(std::shared_ptr<rt::StopSignal> done) {
  auto waiting = done->async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// The producer's task: its error is kept for the run's outcome and logged.
asio::awaitable<void> run_producer(Worker w, std::shared_ptr<MessageChannel> tx, std::shared_ptr<RunState> state,
                                   redis::Connection conn, std::shared_ptr<redis::RResult<Unit>> out) {
  auto running = producer(std::move(w), std::move(tx), std::move(state), std::move(conn));
  *out = co_await std::move(running);
  if (!*out) TOVIK_LOG(Level::Error, kWorkerTarget, "tovik producer stopped: {}", out->error().text);
}

}  // namespace

asio::awaitable<redis::RResult<Unit>> run_worker(Worker w) {
  const auto& cfg = w.config;
  // The producer's own connection reconnects, so that a short outage does
  // not end the run; its health check allows for the blocking read.
  auto opening_own = redis::Connection::open(
      w.conn_info, redis::ConnectOptions::blocking(std::chrono::milliseconds(std::max<std::int64_t>(cfg.poll_block_ms, 0))));
  auto own = co_await std::move(opening_own);
  if (!own) co_return std::move(own).failure();
  auto opening_managed = redis::Connection::open(w.conn_info, redis::ConnectOptions::managed());
  auto managed = co_await std::move(opening_managed);
  if (!managed) {
    own->close();
    co_return std::move(managed).failure();
  }
  auto grouping = w.queue->ensure_groups(*own);
  auto grouped = co_await std::move(grouping);
  if (!grouped) {
    own->close();
    managed->close();
    co_return std::move(grouped).failure();
  }
  TOVIK_LOG_F(Level::Info, kWorkerTarget,
              ({{"worker_id", cfg.worker_id},
                {"concurrency", cfg.concurrency},
                {"prefetch", cfg.prefetch},
                {"burst", cfg.burst}}),
              "tovik worker started");

  auto state = std::make_shared<RunState>(cfg.prefetch, cfg.limits.size());
  auto channel = MessageChannel::create(static_cast<std::size_t>(std::max<std::int64_t>(cfg.prefetch, 1)));

  std::vector<std::shared_ptr<rt::StopSignal>> consumers;
  const std::uint64_t count = std::max<std::uint64_t>(cfg.concurrency, 1);
  consumers.reserve(count);
  auto batcher = std::make_shared<FinishBatcher>(w.queue, *managed, cfg.worker_id, state);
  for (std::uint64_t i = 0; i < count; ++i) {
    consumers.push_back(spawn_joinable(consumer(w, channel, state, *managed, batcher)));
  }

  auto beat_stop = rt::StopSignal::create();
  auto beating = spawn_joinable(heartbeat(w, state, *managed, beat_stop));
  // Ends with the heartbeat: a run that ends on an error fires no stop.
  auto waking = spawn_joinable(state->limit_wakeups->run(w.queue, *managed, beat_stop));

  auto produced = std::make_shared<redis::RResult<Unit>>(Unit{});
  auto producing = spawn_joinable(run_producer(w, channel, state, *own, produced));

  co_await join(producing);
  own->close();
  if (!cfg.burst) {
    TOVIK_LOG_F(Level::Info, kWorkerTarget,
                ({{"worker_id", cfg.worker_id}, {"in_flight", static_cast<std::uint64_t>(state->in_flight_count())}}),
                "tovik worker draining");
  }
  for (auto& c : consumers) co_await join(c);
  beat_stop->fire();
  co_await join(beating);
  co_await join(waking);

  // Messages fetched but never started go back to the tails of their streams.
  std::vector<queue::StreamMessage> leftover = state->take_given_back();
  while (auto m = channel->try_receive()) leftover.push_back(std::move(*m));
  if (!leftover.empty()) {
    // Each only while it is still ours: one that another worker took over
    // while Redis was away must not come back as a second entry.
    std::uint64_t released = 0;
    std::optional<redis::Error> failed;
    for (auto& m : leftover) {
      auto returning = w.queue->put_back(*managed, std::move(m), cfg.worker_id);
      auto returned = co_await std::move(returning);
      if (!returned) {
        failed = std::move(returned).error();
        break;
      }
      if (*returned) ++released;
    }
    if (!failed) {
      TOVIK_LOG_F(Level::Info, kWorkerTarget, ({{"released", released}}),
                  "tovik returned prefetched tasks to the queue");
    } else {
      TOVIK_LOG(Level::Warn, kWorkerTarget, "tovik could not return {} prefetched tasks, they wait for reclaim: {}",
                static_cast<std::uint64_t>(leftover.size()) - released, failed->text);
    }
  }
  TOVIK_LOG_F(Level::Debug, kWorkerTarget, ({{"worker_id", cfg.worker_id}}), "tovik worker stopped");
  managed->close();
  co_return *produced;
}

}  // namespace tovik::worker
