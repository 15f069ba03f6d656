// A subscription to one channel on a connection of its own. The stream of
// messages ends when the connection closes; dropping the object closes it.
// On a cluster it is a sharded subscription (SSUBSCRIBE) on the node that
// serves the queue's slot; when the slot moves away the server ends it, and
// the stream of messages ends as if the connection had closed.
// One coroutine at a time reads from it. A connection can move on to another
// channel (unsubscribe, then resubscribe), so that idle ones can be kept.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include "platform/redis/stream.hpp"

#include "platform/redis/error.hpp"
#include "platform/redis/resp_parser.hpp"
#include "platform/redis/url.hpp"

namespace tovik::redis {

namespace asio = boost::asio;

class PubSub {
 public:
  // Connects, subscribes and waits for the server's confirmation.
  static asio::awaitable<RResult<PubSub>> subscribe(ConnectionInfo info, std::string channel);

  PubSub(PubSub&&) noexcept = default;
  PubSub& operator=(PubSub&&) noexcept = default;
  ~PubSub();

  // Subscribes this connection to `channel` instead and waits for the
  // confirmation; whatever arrives before it belongs to earlier channels.
  asio::awaitable<RResult<Unit>> resubscribe(std::string channel);

  // Sends UNSUBSCRIBE without waiting for its confirmation. False when the
  // connection is no longer fit for another subscription.
  asio::awaitable<bool> unsubscribe();

  // The next message body on the current channel; nullopt once the
  // connection is closed (or broken).
  asio::awaitable<std::optional<std::string>> next();

  bool is_open() const { return stream_ && stream_->is_open(); }
  void close();

 private:
  PubSub(Stream stream, std::string channel);
  // Reads until one reply is parsed; nullopt when the connection ends.
  asio::awaitable<std::optional<Reply>> read_reply();
  // Sends SUBSCRIBE for channel_ and reads up to its confirmation.
  asio::awaitable<RResult<Unit>> confirm_subscription();

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<RespParser> parser_;
  std::string channel_;
  std::string address_;
  bool sharded_ = false;
};

}  // namespace tovik::redis
