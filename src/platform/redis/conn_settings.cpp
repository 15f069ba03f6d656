/*
 * Checks that the extra settings fit the URL's mode and merges them into the ConnectionInfo in a
 * fixed order. Mode conflicts come first, then settings of a mode not in use, then TLS settings
 * given twice, and last the loading of the TLS context. The first problem is returned as text.
 * info may already be partly changed by then, for example a cluster seed or sentinel credentials.
 */
#include "platform/redis/conn_settings.hpp"

#include <fmt/format.h>

namespace tovik::redis {
namespace {

// The name of the first TLS setting given, as the user wrote it.
std::optional<std::string> first_tls_setting(const TlsSettings& url, const TlsSettings& cfg) {
  // Settings given apart from the URL are checked before those in it, so the error names the
  // config key when both are set.
  if (cfg.ca_file) return "tls_ca_file";
  if (cfg.cert_file) return "tls_cert_file";
  if (cfg.key_file) return "tls_key_file";
  if (cfg.verify) return "tls_verify";
  if (url.ca_file) return "ssl_ca_certs";
  if (url.cert_file) return "ssl_certfile";
  if (url.key_file) return "ssl_keyfile";
  if (url.verify) return "ssl_cert_reqs/ssl_check_hostname";
  return std::nullopt;
}

template <class T>
std::optional<std::string> merge(std::optional<T>& out, const std::optional<T>& url, const std::optional<T>& cfg,
                                 std::string_view url_name, std::string_view cfg_name) {
  // A value given in both places is refused rather than letting one win. Otherwise out takes
  // whichever is present, or stays empty. Example message: "tls_ca_file is given twice: as
  // ssl_ca_certs in redis_url and as tls_ca_file".
  if (url && cfg) {
    return fmt::format("{} is given twice: as {} in redis_url and as {}", cfg_name, url_name, cfg_name);
  }
  out = url ? url : cfg;
  return std::nullopt;
}

}  // namespace

Result<Unit, std::string> resolve_settings(ConnectionInfo& info, const ExtraSettings& extra) {
  if (extra.cluster == true && info.sentinel) {
    return fail(std::string("cluster=True cannot be combined with a redis+sentinel:// URL: "
                            "a queue is either on a Redis Cluster or on a Sentinel-monitored primary"));
  }
  if (extra.cluster == false && info.cluster) {
    return fail(std::string("cluster=False contradicts redis_url, which is a redis+cluster:// URL"));
  }
  // A plain URL with cluster=True becomes a cluster whose only seed is the URL's host and port.
  if (extra.cluster == true && !info.cluster) {
    info.cluster = ClusterSettings{{Endpoint{info.host, info.port}}, 0};
  }
  // Placed after the conversion above, so it also covers a plain URL turned into a cluster.
  if (info.cluster && info.db != 0) {
    return fail(fmt::format("Redis Cluster has only database 0, but redis_url names database {}", info.db));
  }
  if (info.sentinel && info.use_tls) {
    return fail(std::string("TLS with Sentinel is not supported: use redis+sentinel:// without TLS settings"));
  }
  if (auto name = first_tls_setting(info.url_tls, extra.tls); name && !info.use_tls) {
    return fail(info.sentinel ? fmt::format("{} is a TLS setting, and TLS with Sentinel is not supported", *name)
                              : fmt::format("{} is a TLS setting, but redis_url is not a rediss:// URL", *name));
  }
  // The message names sentinel_password if it was given, else sentinel_username, and never carries
  // a value.
  if ((extra.sentinel_username || extra.sentinel_password) && !info.sentinel) {
    return fail(fmt::format("{} is a Sentinel setting, but redis_url is not a redis+sentinel:// URL",
                            extra.sentinel_password ? "sentinel_password" : "sentinel_username"));
  }
  if (info.sentinel) {
    info.sentinel->username = extra.sentinel_username;
    info.sentinel->password = extra.sentinel_password;
  }
  // Without TLS there is nothing to merge or load; the checks above already refused any TLS
  // setting in that case.
  if (!info.use_tls) return Unit{};

  TlsSettings merged;
  const auto& url = info.url_tls;
  const auto& cfg = extra.tls;
  if (auto e = merge(merged.ca_file, url.ca_file, cfg.ca_file, "ssl_ca_certs", "tls_ca_file")) return fail(*e);
  if (auto e = merge(merged.cert_file, url.cert_file, cfg.cert_file, "ssl_certfile", "tls_cert_file")) return fail(*e);
  if (auto e = merge(merged.key_file, url.key_file, cfg.key_file, "ssl_keyfile", "tls_key_file")) return fail(*e);
  if (auto e = merge(merged.verify, url.verify, cfg.verify, "ssl_cert_reqs/ssl_check_hostname", "tls_verify")) {
    return fail(*e);
  }
  // A failure to load the context is passed on as the result, and info.tls stays unset.
  auto ctx = TlsContext::load(merged);
  if (!ctx) return std::move(ctx).failure();
  info.tls = std::move(*ctx);
  return Unit{};
}

}  // namespace tovik::redis
