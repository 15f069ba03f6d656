// The settings that complete a parsed URL: TLS files and checks, and the
// sentinels' own credentials. Whether they fit the URL's mode is decided
// here, before anything connects.
#pragma once

#include <optional>
#include <string>

#include "platform/redis/url.hpp"

namespace tovik::redis {

struct ExtraSettings {
  TlsSettings tls;
  std::optional<std::string> sentinel_username;
  std::optional<std::string> sentinel_password;
  // Redis Cluster asked for apart from the URL: a redis:// or rediss:// URL
  // then names one seed node.
  std::optional<bool> cluster;
};

// Merges `extra` into `info` and loads the TLS context. A setting that does
// not fit the mode (TLS settings on redis:// or with Sentinel, sentinel
// credentials without it, one setting given both on the URL and apart,
// cluster with Sentinel or a database other than 0) is an error, whose text
// never carries a password.
Result<Unit, std::string> resolve_settings(ConnectionInfo& info, const ExtraSettings& extra);

}  // namespace tovik::redis
