// One pub/sub connection shared by every subscriber of a TovikCore: a map
// from channel to its subscribers, SUBSCRIBE when a channel's first
// subscriber joins, UNSUBSCRIBE when its last one leaves, and each message
// handed to the subscribers of its channel. Thousands of waits cost one
// connection instead of one each.
//
// A lost connection is renewed: every channel that still has subscribers is
// subscribed again, with back-off, and each subscriber learns of the renewal
// once the server confirmed it (what was published in the gap reached no
// one, so a waiter reads again what it waits for). Subscribers that are not
// `lasting` fail once the connection stays away longer than the hub's limit;
// lasting ones (the abort listener) are renewed for as long as it takes.
// Before the connection was ever up, a failure to connect fails everyone at
// once, as a caller asking for a first subscription expects to hear of it.
//
// No lock is held across a Redis call: the table is changed under the lock,
// and one writer coroutine sends what the changes asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/redis/error.hpp"
#include "platform/redis/url.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/stop_signal.hpp"

namespace tovik::redis {

namespace asio = boost::asio;

class PubSub;
struct PubSubEvent;

// One subscriber of one channel. What happens to it is counted rather than
// queued, and every change raises `wake()`: a waiter compares the counts it
// saw before with those after a wake-up.
class Subscriber {
 public:
  struct Seen {
    std::uint64_t confirmed = 0;  // confirmations by the server: 1, then one per renewal
    std::uint64_t messages = 0;
    std::optional<Error> failure;  // set once; the subscriber is out of the hub then
  };
  using OnMessage = std::function<void(std::string body)>;
  using OnFailure = std::function<void(const Error&)>;

  // `on_message` and `on_failure` run on the hub's connection, without its lock.
  Subscriber(std::string channel, bool lasting, OnMessage on_message = {}, OnFailure on_failure = {})
      : channel_(std::move(channel)),
        lasting_(lasting),
        on_message_(std::move(on_message)),
        on_failure_(std::move(on_failure)) {}

  const std::string& channel() const { return channel_; }
  bool lasting() const { return lasting_; }
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  const std::shared_ptr<rt::Notify>& wake() const { return wake_; }

  // For the hub.
  void confirmed();
  void message(std::string body);
  void failed(const Error& e);

 private:
  const std::string channel_;
  const bool lasting_;
  const OnMessage on_message_;
  const OnFailure on_failure_;
  const std::shared_ptr<rt::Notify> wake_ = rt::Notify::create();
  mutable std::mutex mutex_;
  Seen seen_;
};

class SubscriptionHub : public std::enable_shared_from_this<SubscriptionHub> {
 public:
  // `renew_limit_ms`: how long a lost connection is tried again before the
  // subscribers that are not lasting fail.
  static std::shared_ptr<SubscriptionHub> create(ConnectionInfo info, std::int64_t renew_limit_ms);

  SubscriptionHub(ConnectionInfo info, std::int64_t renew_limit_ms);

  // Adds a subscriber; its `wake()` tells when the server confirmed the
  // channel (at once when it already had) or when it failed.
  void join(const std::shared_ptr<Subscriber>& s);
  // Takes a subscriber out; the last one of a channel unsubscribes it.
  // Harmless for one that already left or failed.
  void leave(const std::shared_ptr<Subscriber>& s);
  // Ends the connection and fails every subscriber, for good: the owner is
  // gone.
  void close();

  // Channels with subscribers, and channels the server confirmed.
  std::size_t channel_count() const;

 private:
  struct Channel {
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    bool confirmed = false;
  };
  struct Op {
    bool subscribe;
    std::string channel;
  };
  enum class Next { Stop, Renew };

  static asio::awaitable<void> drive(std::shared_ptr<SubscriptionHub> self);
  static asio::awaitable<void> read_loop(std::shared_ptr<SubscriptionHub> self, std::shared_ptr<PubSub> conn);
  static asio::awaitable<void> write_loop(std::shared_ptr<SubscriptionHub> self, std::shared_ptr<PubSub> conn);
  static asio::awaitable<bool> pause(std::shared_ptr<SubscriptionHub> self, std::chrono::milliseconds d);

  // False when the connection must end (and be renewed).
  bool on_event(PubSubEvent& ev);
  // The driver ends when the hub is closed or nobody is left.
  bool should_stop();
  void start_session(const std::shared_ptr<PubSub>& conn);
  // Returns how many channels still want a subscription.
  std::size_t end_session();
  void fail_where(const Error& e, bool lasting_too);
  void queue_locked(bool subscribe, const std::string& channel);

  const ConnectionInfo info_;
  const std::chrono::milliseconds renew_limit_;
  // Made by the first subscriber: making a core starts no threads.
  std::optional<rt::Strand> strand_;
  const std::shared_ptr<rt::Notify> writer_wake_ = rt::Notify::create();
  const std::shared_ptr<rt::StopSignal> closing_ = rt::StopSignal::create();

  mutable std::mutex mutex_;
  std::map<std::string, Channel> channels_;
  bool running_ = false;  // a driver coroutine is on the strand
  bool closed_ = false;
  bool session_ = false;  // a connection is up: changes go out as commands
  std::deque<Op> outbox_;
  // Written and not answered yet: SUBSCRIBE and UNSUBSCRIBE get one reply
  // each, in order, so an error reply belongs to the front one.
  std::deque<Op> sent_;
  // SUBSCRIBEs of a channel queued or written and not yet answered. Only the
  // last one's confirmation counts: one before it may be followed by an
  // UNSUBSCRIBE of a subscriber that left meanwhile.
  std::map<std::string, std::uint32_t> owed_;
  std::optional<Endpoint> redirect_;
};

}  // namespace tovik::redis
