// Opening one TCP connection to the server, with AUTH and SELECT done.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/redis/error.hpp"
#include "platform/redis/url.hpp"

namespace tovik::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Millis = std::chrono::milliseconds;

// Resolves, connects (within `timeout` when given, handshake included),
// disables Nagle and authenticates. Runs on the calling coroutine's executor.
asio::awaitable<RResult<tcp::socket>> open_socket(const ConnectionInfo& info,
                                                  std::optional<Millis> timeout);

}  // namespace tovik::redis
