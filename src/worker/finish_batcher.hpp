// Finishings and pickups of the consumers gathered into batches: what is
// due while one batch is on its way goes out together in the next, so that
// under load a worker sends one settle call and one pickup call for many
// tasks instead of one each, and when idle a lone one goes out at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"
#include "queue/queue.hpp"
#include "worker/worker.hpp"

namespace tovik::worker {

class FinishBatcher {
 public:
  FinishBatcher(std::shared_ptr<const queue::Queue> queue, redis::Connection conn, std::string consumer,
                std::shared_ptr<const RunState> state)
      : queue_(std::move(queue)), conn_(std::move(conn)), consumer_(std::move(consumer)), state_(std::move(state)) {}

  // Settles one task (and picks up the message it carries, if any) in the
  // next batch; a settling without writes is a pickup alone. The message, writes and next message must stay valid until
  // it returns. The first caller that finds no batch on its way sends one;
  // when that batch is back, the oldest waiting caller sends the next. A
  // batch due while outcomes of earlier tasks wait for Redis is not sent:
  // each of its tasks fails as if Redis were away, and so takes its turn
  // behind them.
  boost::asio::awaitable<queue::Queue::SettlingOutcome> settle(queue::Queue::Settling s);

 private:
  struct Slot {
    queue::Queue::Settling settling;
    std::optional<queue::Queue::SettlingOutcome> outcome;
    bool lead = false;
    std::shared_ptr<rt::Waiter<>> waiter;
  };
  // Until the slot has its outcome or is told to send the next batch.
  boost::asio::awaitable<void> wait(Slot& slot);
  boost::asio::awaitable<void> send(Slot& own);

  std::shared_ptr<const queue::Queue> queue_;
  redis::Connection conn_;
  std::string consumer_;
  std::shared_ptr<const RunState> state_;
  std::mutex mutex_;
  std::vector<Slot*> pending_;
  bool sending_ = false;
};

}  // namespace tovik::worker
