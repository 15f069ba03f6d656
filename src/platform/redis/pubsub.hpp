// A connection in subscriber mode, for any number of channels: commands go
// out as raw bytes, and what the server sends back is read as events.
// On a cluster its subscriptions are sharded (SSUBSCRIBE) on the node that
// serves the queue's slot; when the slot moves away the server ends them
// unasked, which shows as an Unsubscribed event nobody asked for.
// One coroutine reads and one writes at a time, both on the executor the
// connection was opened on.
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

struct PubSubEvent {
  enum class Kind {
    Message,       // `body` published on `channel`
    Subscribed,    // the server confirmed `channel`
    Unsubscribed,  // `channel` ended, asked or not
    Refused,       // an error reply, its text in `body`
  };
  Kind kind = Kind::Message;
  std::string channel;
  std::string body;
};

class PubSub {
 public:
  // Connects to the server (on a cluster, to `at` when given, else to the
  // node that serves the queue's slot).
  static asio::awaitable<RResult<PubSub>> open(ConnectionInfo info, std::optional<Endpoint> at);

  PubSub(PubSub&&) noexcept = default;
  PubSub& operator=(PubSub&&) noexcept = default;
  ~PubSub();

  // SUBSCRIBE or UNSUBSCRIBE of one channel, encoded: one reply each.
  std::string subscribe_command(const std::string& channel) const;
  std::string unsubscribe_command(const std::string& channel) const;

  // Writes commands; false (and the connection closed) when that fails.
  asio::awaitable<bool> write(std::string bytes);

  // The next event; nullopt once the connection is closed (or broken).
  asio::awaitable<std::optional<PubSubEvent>> next();

  bool is_open() const { return stream_ && stream_->is_open(); }
  void close();
  bool sharded() const { return sharded_; }
  const std::string& address() const { return address_; }
  const Endpoint& endpoint() const { return endpoint_; }

 private:
  PubSub(Stream stream, Endpoint at, bool sharded);
  // Reads until one reply is parsed; nullopt when the connection ends.
  asio::awaitable<std::optional<Reply>> read_reply();

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<RespParser> parser_;
  Endpoint endpoint_;
  std::string address_;
  bool sharded_ = false;
};

}  // namespace tovik::redis
