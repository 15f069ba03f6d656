/*
 * Keeps one pub/sub connection per hub alive on a strand and hands its events to the subscribers
 * of each channel. join, leave, close and fail_where change the channel table under mutex_ and,
 * only while a session is up, queue SUBSCRIBE or UNSUBSCRIBE ops in outbox_. write_loop moves them
 * to sent_ and writes them, and read_loop passes each event to on_event, which matches replies
 * against sent_ and owed_. drive opens each connection, runs both loops until one ends, then ends
 * the session and retries with back-off. Subscriber callbacks run only after the hub's lock is
 * released.
 */
#include "platform/redis/subscription_hub.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "platform/redis/cluster_map.hpp"
#include "platform/redis/pubsub.hpp"

namespace tovik::redis {

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// A failed reopen after a loss waits 50, 100, 200, 400, 800 ms, then 1000 ms for every later try;
// a successful open resets it to 50.
constexpr milliseconds kFirstBackoff{50};
constexpr milliseconds kMaxBackoff{1000};
}  // namespace

// Does nothing once a failure is recorded, so a subscriber never looks confirmed after it failed;
// the wake-up is raised outside the lock.
void Subscriber::confirmed() {
  {
    std::lock_guard lock(mutex_);
    if (seen_.failure) return;
    ++seen_.confirmed;
  }
  wake_->notify();
}

void Subscriber::message(std::string body) {
  {
    std::lock_guard lock(mutex_);
    if (seen_.failure) return;
    ++seen_.messages;
  }
  // The callback runs without the subscriber's lock, so it may call seen() without deadlocking.
  if (on_message_) on_message_(std::move(body));
  wake_->notify();
}

// Only the first failure is kept and reported. This lets close, fail_where and a refusal all reach
// the same subscriber without it hearing twice.
void Subscriber::failed(const Error& e) {
  {
    std::lock_guard lock(mutex_);
    if (seen_.failure) return;
    seen_.failure = e;
  }
  if (on_failure_) on_failure_(e);
  wake_->notify();
}

std::shared_ptr<SubscriptionHub> SubscriptionHub::create(ConnectionInfo info, std::int64_t renew_limit_ms) {
  return std::make_shared<SubscriptionHub>(std::move(info), renew_limit_ms);
}

SubscriptionHub::SubscriptionHub(ConnectionInfo info, std::int64_t renew_limit_ms)
    : info_(std::move(info)),
      renew_limit_(milliseconds(std::max<std::int64_t>(renew_limit_ms, 0))) {}

// Caller holds mutex_. Without a session nothing is queued, because start_session subscribes every
// channel in the table. Each queued SUBSCRIBE adds one to owed_ for its channel.
void SubscriptionHub::queue_locked(bool subscribe, const std::string& channel) {
  if (!session_) return;  // the next session subscribes what the table holds
  if (subscribe) ++owed_[channel];
  outbox_.push_back(Op{subscribe, channel});
}

// The decisions are taken under the lock and acted on after it, so no subscriber callback and no
// coroutine start runs while mutex_ is held.
void SubscriptionHub::join(const std::shared_ptr<Subscriber>& s) {
  bool confirmed = false;
  bool start = false;
  bool write = false;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
    if (!closed) {
      auto [it, added] = channels_.try_emplace(s->channel());
      it->second.subscribers.push_back(s);
      confirmed = it->second.confirmed;
      // A channel that is new while no session is up is left to start_session, which queues it
      // with the rest.
      if (added && session_) {
        queue_locked(true, s->channel());
        write = true;
      }
      if (!running_) {
        running_ = start = true;
        if (!strand_) strand_.emplace(rt::make_strand());
      }
    }
  }
  // The coroutine holds a shared_ptr to the hub, which keeps the hub alive as long as the driver
  // runs.
  if (start) asio::co_spawn(*strand_, drive(shared_from_this()), asio::detached);
  if (write) writer_wake_->notify();
  if (confirmed) s->confirmed();
  // Closed: the owner is gone, and so is any subscription.
  if (closed) s->failed(Error::io("subscriptions closed"));
}

void SubscriptionHub::leave(const std::shared_ptr<Subscriber>& s) {
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(s->channel());
    if (it == channels_.end()) return;
    auto& subs = it->second.subscribers;
    // Returns when the subscriber was not listed (it left or failed already) or others remain on
    // the channel.
    if (std::erase(subs, s) == 0 || !subs.empty()) return;
    channels_.erase(it);
    queue_locked(false, s->channel());
    write = session_;
  }
  if (write) writer_wake_->notify();
}

void SubscriptionHub::close() {
  {
    std::lock_guard lock(mutex_);
    // closed_ is set before closing_ fires, so a driver woken from pause or write_loop sees it in
    // should_stop, and a join arriving now fails at once.
    closed_ = true;
  }
  closing_->fire();
  fail_where(Error::io("subscriptions closed"), true);
}

std::size_t SubscriptionHub::channel_count() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

// With lasting_too false, lasting subscribers stay and keep their channels. A channel left empty
// is queued for UNSUBSCRIBE, which happens only while a session is up.
void SubscriptionHub::fail_where(const Error& e, bool lasting_too) {
  std::vector<std::shared_ptr<Subscriber>> failed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      auto& subs = it->second.subscribers;
      std::erase_if(subs, [&](const std::shared_ptr<Subscriber>& s) {
        if (!lasting_too && s->lasting()) return false;
        failed.push_back(s);
        return true;
      });
      if (subs.empty()) {
        queue_locked(false, it->first);
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Failures are reported after the lock is released.
  for (auto& s : failed) s->failed(e);
}

bool SubscriptionHub::should_stop() {
  std::lock_guard lock(mutex_);
  if (closed_ || channels_.empty()) {
    // running_ is cleared under the same lock join checks, so a join that comes later starts a new
    // driver instead of relying on this one.
    running_ = false;
    return true;
  }
  return false;
}

void SubscriptionHub::start_session(const std::shared_ptr<PubSub>&) {
  std::lock_guard lock(mutex_);
  session_ = true;
  // The bookkeeping of the previous connection means nothing on a new one; each channel gets one
  // SUBSCRIBE, leaving owed_ at 1 each.
  outbox_.clear();
  sent_.clear();
  owed_.clear();
  for (auto& [channel, c] : channels_) queue_locked(true, channel);
}

std::size_t SubscriptionHub::end_session() {
  std::lock_guard lock(mutex_);
  session_ = false;
  outbox_.clear();
  sent_.clear();
  owed_.clear();
  // Clearing confirmed makes the next confirmation reach every subscriber again, which is how
  // Seen::confirmed counts renewals.
  for (auto& [channel, c] : channels_) c.confirmed = false;
  return channels_.size();
}

bool SubscriptionHub::on_event(PubSubEvent& ev) {
  using Kind = PubSubEvent::Kind;
  std::vector<std::shared_ptr<Subscriber>> told;
  std::optional<Error> refusal;
  bool go_on = true;
  {
    std::lock_guard lock(mutex_);
    switch (ev.kind) {
      case Kind::Message: {
        auto it = channels_.find(ev.channel);
        if (it != channels_.end()) told = it->second.subscribers;
        break;
      }
      case Kind::Subscribed: {
        // Example: join, leave and join again on "a" before any reply leaves owed_["a"] at 2. The
        // first confirmation takes it to 1 and is ignored, and only the second confirms the
        // channel.
        if (!sent_.empty() && sent_.front().subscribe && sent_.front().channel == ev.channel) sent_.pop_front();
        auto owed = owed_.find(ev.channel);
        if (owed != owed_.end() && --owed->second > 0) break;
        if (owed != owed_.end()) owed_.erase(owed);
        auto it = channels_.find(ev.channel);
        if (it == channels_.end() || it->second.confirmed) break;
        it->second.confirmed = true;
        told = it->second.subscribers;
        break;
      }
      case Kind::Unsubscribed: {
        if (!sent_.empty() && !sent_.front().subscribe && sent_.front().channel == ev.channel) {
          sent_.pop_front();
          break;
        }
        // Unasked: on a cluster the slot moved away; the channels are
        // subscribed again wherever it went.
        go_on = false;
        break;
      }
      case Kind::Refused: {
        std::optional<Op> op;
        if (!sent_.empty()) {
          // Replies come in the order commands were written, so an error reply belongs to the
          // front op of sent_.
          op = std::move(sent_.front());
          sent_.pop_front();
        }
        if (auto moved = redirect_of(ev.body, Endpoint{info_.host, info_.port})) {
          // The slot is elsewhere (or moving): renew there.
          if (moved->kind != Redirect::Kind::Wait) redirect_ = moved->to;
          go_on = false;
          break;
        }
        // A refused UNSUBSCRIBE needs nothing more than leaving sent_.
        if (!op || !op->subscribe) break;
        auto owed = owed_.find(op->channel);
        if (owed != owed_.end() && --owed->second == 0) owed_.erase(owed);
        auto it = channels_.find(op->channel);
        if (it == channels_.end()) break;
        // A channel the server will not let us have: its subscribers hear why.
        told = std::move(it->second.subscribers);
        channels_.erase(it);
        refusal = Error::server(ev.body);
        break;
      }
    }
  }
  for (auto& s : told) {
    if (refusal) {
      s->failed(*refusal);
    } else if (ev.kind == Kind::Message) {
      s->message(ev.body);
    } else {
      s->confirmed();
    }
  }
  return go_on;
}

asio::awaitable<void> SubscriptionHub::read_loop(std::shared_ptr<SubscriptionHub> self, std::shared_ptr<PubSub> conn) {
  for (;;) {
    auto reading = conn->next();
    auto ev = co_await std::move(reading);
    // The loop ends when next() yields no event or on_event asks for a new connection; either way
    // drive's `||` cancels write_loop.
    if (!ev || !self->on_event(*ev)) co_return;
  }
}

asio::awaitable<void> SubscriptionHub::write_loop(std::shared_ptr<SubscriptionHub> self, std::shared_ptr<PubSub> conn) {
  for (;;) {
    std::string bytes;
    {
      std::lock_guard lock(self->mutex_);
      // Ops are pushed onto sent_ before the write starts, so their replies always find them
      // there. Everything queued goes out as one write.
      for (auto& op : self->outbox_) {
        bytes += op.subscribe ? conn->subscribe_command(op.channel) : conn->unsubscribe_command(op.channel);
        self->sent_.push_back(std::move(op));
      }
      self->outbox_.clear();
    }
    if (bytes.empty()) {
      auto group = asio::experimental::make_parallel_group(self->writer_wake_->async_wait(asio::deferred),
                                                           self->closing_->async_wait(asio::deferred));
      auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      co_await std::move(waiting);
      // Closing ends the loop. A writer_wake_ wake-up loops back to drain outbox_, and a failed
      // write ends the session.
      if (self->closing_->fired()) co_return;
      continue;
    }
    auto writing = conn->write(std::move(bytes));
    if (!co_await std::move(writing)) co_return;
  }
}

asio::awaitable<bool> SubscriptionHub::pause(std::shared_ptr<SubscriptionHub> self, milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto group = asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                       self->closing_->async_wait(asio::deferred));
  auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await std::move(waiting);
  // Returns false when woken by closing rather than the timer, so drive skips the back-off
  // increase and should_stop ends it.
  co_return !self->closing_->fired();
}

asio::awaitable<void> SubscriptionHub::drive(std::shared_ptr<SubscriptionHub> self) {
  using namespace asio::experimental::awaitable_operators;
  bool was_up = false;
  std::optional<Clock::time_point> lost_at;
  bool gave_up_logged = false;
  milliseconds backoff = kFirstBackoff;
  for (;;) {
    if (self->should_stop()) co_return;
    std::optional<Endpoint> at;
    {
      std::lock_guard lock(self->mutex_);
      // A redirect is used for one open only; later reopens go to the default place.
      at = std::exchange(self->redirect_, std::nullopt);
    }
    auto opening = PubSub::open(self->info_, at);
    auto opened = co_await std::move(opening);
    if (!opened) {
      const Error& err = opened.error();
      // Every subscriber is failed and removed here, so should_stop ends the driver unless someone
      // joined meanwhile, and no pause is needed.
      if (!was_up || !lost_at) {
        // Nobody has had a subscription from this driver yet: the callers
        // waiting for their first one hear of the failure now.
        self->fail_where(err, true);
        continue;
      }
      if (Clock::now() - *lost_at >= self->renew_limit_) {
        self->fail_where(err, false);
        // The warning is logged once per loss, and only when lasting subscribers remain.
        if (!gave_up_logged && self->channel_count() > 0) {
          gave_up_logged = true;
          TOVIK_LOG(log::Level::Warn, log::kCoreTarget,
                    "tovik pub/sub connection not back within {} ms: waits failed, still trying for the abort "
                    "listener: {}",
                    self->renew_limit_.count(), err.text);
        }
      }
      if (self->should_stop()) co_return;
      auto pausing = pause(self, backoff);
      if (!co_await std::move(pausing)) continue;
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    auto conn = std::make_shared<PubSub>(std::move(*opened));
    self->start_session(conn);
    if (lost_at) {
      const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - *lost_at).count();
      TOVIK_LOG(log::Level::Info, log::kCoreTarget, "tovik pub/sub connection to {} back after {} ms",
                conn->address(), ms);
    }
    was_up = true;
    lost_at.reset();
    gave_up_logged = false;
    backoff = kFirstBackoff;
    // Both loops run together; when either finishes, the other is cancelled.
    auto serving = read_loop(self, conn) || write_loop(self, conn);
    co_await std::move(serving);
    conn->close();
    const auto left = self->end_session();
    // With nobody left the driver ends, unless someone joins just now: that
    // one is a first subscriber, who hears of a failure at once.
    was_up = left > 0;
    // lost_at is not set after close, and then should_stop ends the driver on the next pass.
    if (left > 0 && !self->closing_->fired()) {
      lost_at = Clock::now();
      TOVIK_LOG(log::Level::Warn, log::kCoreTarget,
                "tovik pub/sub connection to {} lost; subscribing again to {} channels", conn->address(), left);
    }
  }
}

}  // namespace tovik::redis
