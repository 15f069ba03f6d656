// A subscription to one channel on a connection of its own. The stream of
// messages ends when the connection closes; dropping the object closes it.
// One coroutine at a time reads from it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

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

  // The next message body; nullopt once the connection is closed (or broken).
  asio::awaitable<std::optional<std::string>> next();

  void close();

 private:
  PubSub(asio::ip::tcp::socket socket, std::string channel);
  // Reads until one reply is parsed; nullopt when the connection ends.
  asio::awaitable<std::optional<Reply>> read_reply();

  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::unique_ptr<RespParser> parser_;
  std::string channel_;
};

}  // namespace tovik::redis
