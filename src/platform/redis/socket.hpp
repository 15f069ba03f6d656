// Opening one connection to a server: TCP, TLS when asked for, AUTH and
// SELECT done. Which server (a fixed address or the primary the sentinels
// name) is decided here too, so that everything that connects gets both.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/redis/command.hpp"
#include "platform/redis/error.hpp"
#include "platform/redis/reply.hpp"
#include "platform/redis/stream.hpp"
#include "platform/redis/url.hpp"

namespace tovik::redis {

using Millis = std::chrono::milliseconds;

// What a server asks of a client before its first command.
struct Login {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::int64_t db = 0;
  const TlsContext* tls = nullptr;  // plain TCP when null
};

// Connects to `at` and logs in, then sends `extra` and returns their replies
// (error replies included). Runs on the calling coroutine's executor.
asio::awaitable<RResult<std::pair<Stream, Replies>>> connect_to(Endpoint at, Login login,
                                                                std::vector<Command> extra = {});

// Writes `bytes` and reads `count` replies; `address` names the server in
// error texts.
asio::awaitable<RResult<Replies>> roundtrip(Stream& stream, std::string bytes, std::size_t count,
                                            std::string address);

// Opens a connection as `info` says (within `timeout` when given, every
// step included), disables Nagle and sets keepalive.
asio::awaitable<RResult<Stream>> open_stream(const ConnectionInfo& info, std::optional<Millis> timeout);

}  // namespace tovik::redis
