// Connection settings from a redis:// URL, parsed without connecting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/redis/error.hpp"

namespace tovik::redis {

struct ConnectionInfo {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  std::int64_t db = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  // "redis://host:port/db" with the user name but never the password; safe for
  // error texts, logs and reprs.
  std::string display() const;
  // "host:port" (IPv6 hosts in brackets).
  std::string address() const;
};

// redis://[[user][:password]@]host[:port][/db]. User and password are
// percent-decoded. Error texts never contain the password.
RResult<ConnectionInfo> parse_url(std::string_view url);

}  // namespace tovik::redis
