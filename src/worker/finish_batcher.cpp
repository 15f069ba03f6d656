/*
 * Gathers settle calls into batches. Each caller puts a Slot from its own frame into `pending_`.
 * The caller that finds no batch under way becomes the lead and sends everything pending in one
 * `finish_batch` call. It then writes each outcome into its slot, wakes the owners, and passes the
 * lead to the oldest slot queued meanwhile. `mutex_` guards `pending_`, `sending_`, and each
 * slot's outcome, lead and waiter.
 */
#include "worker/finish_batcher.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tovik::worker {

namespace asio = boost::asio;

asio::awaitable<void> FinishBatcher::wait(Slot& slot) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &slot](auto handler) {
        auto w = rt::make_waiter<>(std::move(handler));
        {
          std::lock_guard lock(mutex_);
          // The check and the registration happen under the same lock that `send` takes, so an
          // outcome or lead set just before this point completes the waiter at once and no wake-up
          // is lost.
          if (!slot.outcome && !slot.lead) {
            slot.waiter = std::move(w);
            return;
          }
        }
        w->complete();
      },
      asio::use_awaitable);
}

asio::awaitable<void> FinishBatcher::send(Slot& own) {
  std::vector<Slot*> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
  }
  std::vector<queue::Queue::Settling> settlings;
  settlings.reserve(batch.size());
  for (const auto* s : batch) settlings.push_back(s->settling);
  std::vector<queue::Queue::SettlingOutcome> outcomes;
  // No call is made here. Each settling gets an I/O error, and so does its pickup when it carries
  // a next message.
  if (state_->outcomes_waiting()) {
    const auto later = redis::Error::io("waiting for earlier outcomes");
    for (const auto& s : settlings) {
      outcomes.push_back({fail(later), std::nullopt});
      if (s.next != nullptr) outcomes.back().picked = fail(later);
    }
  } else {
    auto sending = queue_->finish_batch(conn_, consumer_, std::move(settlings));
    outcomes = co_await std::move(sending);
  }
  // A slot belongs to a caller that returns as soon as it sees its outcome:
  // none is touched once the lock is let go.
  std::vector<std::shared_ptr<rt::Waiter<>>> wake;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // The outcomes match the batch by position.
      batch[i]->outcome = std::move(outcomes[i]);
      if (batch[i] != &own && batch[i]->waiter) wake.push_back(std::move(batch[i]->waiter));
    }
    // If nothing arrived during the send, the next `settle` finds `sending_` false and leads.
    // Otherwise the oldest queued slot is woken without an outcome, so it sends.
    if (pending_.empty()) {
      sending_ = false;
    } else {
      Slot* next = pending_.front();
      next->lead = true;
      if (next->waiter) wake.push_back(std::move(next->waiter));
    }
  }
  for (auto& w : wake) w->complete();
}

asio::awaitable<queue::Queue::SettlingOutcome> FinishBatcher::settle(queue::Queue::Settling s) {
  Slot slot{s, std::nullopt, false, nullptr};
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(&slot);
    // Only the caller that finds no batch under way leads at once. Later callers wait in `wait`.
    if (!sending_) sending_ = slot.lead = true;
  }
  if (!slot.lead) co_await wait(slot);
  if (!slot.outcome) co_await send(slot);
  co_return std::move(*slot.outcome);
}

}  // namespace tovik::worker
