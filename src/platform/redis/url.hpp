// Connection settings from a redis://, rediss:// or redis+sentinel:// URL,
// parsed without connecting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/error.hpp"
#include "platform/redis/tls.hpp"

namespace tovik::redis {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;

  // "host:port" (IPv6 hosts in brackets).
  std::string address() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A primary found through Sentinel rather than at a fixed address.
struct SentinelSettings {
  std::vector<Endpoint> nodes;  // asked in this order
  std::string service;          // the name the sentinels monitor the primary under
  // For the sentinels themselves; the URL's credentials are the primary's.
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// A Redis Cluster reached through any of its seed nodes. Every key of one
// queue hashes to one slot, `home_slot`: a connection serves the node that
// owns it.
struct ClusterSettings {
  std::vector<Endpoint> seeds;  // asked in this order for the slot map
  std::uint16_t home_slot = 0;
};

struct ConnectionInfo {
  // The fixed address; unused when the primary comes from Sentinel.
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  std::int64_t db = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // rediss://: TLS settings from the URL's query, and the context that
  // connections use, built from them and the client's configuration
  // (resolve_settings).
  bool use_tls = false;
  TlsSettings url_tls;
  std::shared_ptr<const TlsContext> tls;
  std::optional<SentinelSettings> sentinel;
  std::optional<ClusterSettings> cluster;

  // The URL with the user name but never the password (nor the TLS file
  // names); safe for error texts, logs and reprs.
  std::string display() const;
  // What error texts call the server: "host:port", the primary's name, or
  // the cluster's first seed.
  std::string address() const;
};

// redis://[[user][:password]@]host[:port][/db]
// rediss://...same...[?ssl_ca_certs=...&ssl_certfile=...&ssl_keyfile=...
//                      &ssl_cert_reqs=required|none&ssl_check_hostname=true|false]
// redis+sentinel://[[user][:password]@]host[:port][,host[:port]...]/name[/db]
// redis+cluster://[[user][:password]@]host[:port][,host[:port]...][/0]
// rediss+cluster://...same, with the TLS query of rediss://...
// User, password and query values are percent-decoded. Error texts never
// contain the password. TLS query parameters on another scheme are kept for
// resolve_settings to refuse with a clear message.
RResult<ConnectionInfo> parse_url(std::string_view url);

}  // namespace tovik::redis
