#include "platform/redis/url.hpp"

#include <charconv>
#include <cstdint>

namespace tovik::redis {

// Choices that go beyond the plain redis://[[user][:password]@]host[:port][/db]
// form:
//  - The user information ends at the LAST '@'. Generated passwords often
//    carry '/', '?', '#' or '@' without percent-encoding, and the part after
//    the host can only be digits, so this reads such URLs the way they were
//    meant instead of cutting the password at the first '/'.
//  - A query ("?...") carries only the TLS parameters that redis-py users
//    know (ssl_ca_certs and the like); any other parameter, and a fragment
//    ("#..."), is rejected rather than ignored: silently dropping "?db=3"
//    would connect somewhere other than the user asked for.
//  - An empty user name or password counts as absent.
//  - Error texts never quote the user information. A URL that is malformed
//    may not split where its author meant (a forgotten '@' turns a password
//    into a host or port), so besides the scheme only text made of digits is
//    ever quoted back.

namespace {

constexpr std::string_view kPrefix = "invalid redis URL: ";
constexpr std::string_view kForm =
    "expected redis://, rediss://, redis+sentinel:// or redis+cluster://[[user][:password]@]host[:port][/db]";
constexpr std::uint16_t kRedisPort = 6379;
constexpr std::uint16_t kSentinelPort = 26379;

RResult<ConnectionInfo> url_error(std::string_view what) {
  return fail(Error::url(std::string(kPrefix) + std::string(what)));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only pieces already checked to be harmless reach an error text, so quoting
// needs no escaping.
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// ` "123"` for text that looks like a number, else nothing.
std::string echo_number(std::string_view s) {
  if (s.empty() || s.size() > 24) return {};
  for (char c : s) {
    if (!is_digit(c) && c != '-' && c != '+') return {};
  }
  return " " + quoted(s);
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : in) {
    if (is_unreserved(ch)) {
      out += ch;
    } else {
      auto c = static_cast<unsigned char>(ch);
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

bool is_host_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

template <class Int>
bool parse_digits(std::string_view s, Int& v) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}


// host[:port], or [v6-address][:port]. Returns an error text or nothing.
std::optional<std::string> parse_endpoint(std::string_view hostport, Endpoint& out) {
  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return "unterminated IPv6 address (missing ']')";
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "unexpected text after the IPv6 address";
      port = after.substr(1);
      has_port = true;
    }
    bool ok = host.find(':') != std::string_view::npos;
    for (char c : host) ok = ok && (hex_value(c) >= 0 || c == ':' || c == '.');
    if (!ok) return "invalid IPv6 address";
  } else {
    const auto colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      has_port = true;
      if (port.find(':') != std::string_view::npos) {
        return "too many ':' after the host (IPv6 addresses go in brackets)";
      }
    }
    for (char c : host) {
      if (!is_host_char(c)) return "invalid host name (allowed: letters, digits, '-', '.', '_')";
    }
  }
  if (!host.empty()) out.host = std::string(host);
  if (has_port) {
    std::uint32_t value = 0;
    if (!parse_digits(port, value) || value == 0 || value > 65535) {
      return "invalid port" + echo_number(port) + " (expected 1 to 65535)";
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

// ` "name"` for a name made of harmless characters, else nothing.
std::string param_name(std::string_view s) {
  if (s.empty() || s.size() > 40) return {};
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '_') return {};
  }
  return " " + quoted(s);
}

std::optional<bool> parse_flag(std::string_view v) {
  if (iequals(v, "true") || iequals(v, "yes") || v == "1") return true;
  if (iequals(v, "false") || iequals(v, "no") || v == "0") return false;
  return std::nullopt;
}

// The TLS parameters redis-py takes on a URL. ssl_cert_reqs=none and
// ssl_check_hostname=false map onto the verify modes; "optional" means the
// same as "required" for a client, which always gets the server's
// certificate.
std::optional<std::string> parse_query(std::string_view query, TlsSettings& tls) {
  std::optional<bool> reqs;
  std::optional<bool> check_hostname;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    std::string value;
    if (eq == std::string_view::npos || !percent_decode(pair.substr(eq + 1), value) || value.empty()) {
      return "query parameter" + param_name(name) + " needs a value";
    }
    if (name == "ssl_ca_certs") {
      tls.ca_file = std::move(value);
    } else if (name == "ssl_certfile") {
      tls.cert_file = std::move(value);
    } else if (name == "ssl_keyfile") {
      tls.key_file = std::move(value);
    } else if (name == "ssl_cert_reqs") {
      if (iequals(value, "none")) {
        reqs = false;
      } else if (iequals(value, "required") || iequals(value, "optional")) {
        reqs = true;
      } else {
        return "ssl_cert_reqs must be required, optional or none";
      }
    } else if (name == "ssl_check_hostname") {
      check_hostname = parse_flag(value);
      if (!check_hostname) return "ssl_check_hostname must be true or false";
    } else {
      return "unsupported query parameter" + param_name(name) +
             " (supported: ssl_ca_certs, ssl_certfile, ssl_keyfile, ssl_cert_reqs, ssl_check_hostname)";
    }
  }
  if (reqs == false && check_hostname == true) {
    return "ssl_check_hostname=true needs ssl_cert_reqs=required";
  }
  if (reqs == false) {
    tls.verify = TlsVerify::None;
  } else if (check_hostname == false) {
    tls.verify = TlsVerify::Ca;
  } else if (reqs || check_hostname) {
    tls.verify = TlsVerify::Full;
  }
  return std::nullopt;
}

}  // namespace

RResult<ConnectionInfo> parse_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return url_error(kForm);
  const std::string_view scheme = url.substr(0, sep);
  if (!is_scheme(scheme)) {
    // Whatever precedes "://" here may well be user information.
    return url_error(
        "missing or malformed scheme (expected redis://, rediss://, redis+sentinel:// or redis+cluster://)");
  }
  ConnectionInfo info;
  bool sentinel = false;
  bool cluster = false;
  if (iequals(scheme, "rediss")) {
    info.use_tls = true;
  } else if (iequals(scheme, "redis+sentinel")) {
    sentinel = true;
  } else if (iequals(scheme, "rediss+sentinel")) {
    // Refused with the other mode mismatches, as a configuration error.
    sentinel = true;
    info.use_tls = true;
  } else if (iequals(scheme, "redis+cluster")) {
    cluster = true;
  } else if (iequals(scheme, "rediss+cluster")) {
    cluster = true;
    info.use_tls = true;
  } else if (!iequals(scheme, "redis")) {
    return url_error("unsupported scheme " + quoted(scheme) +
                     " (supported: redis://, rediss://, redis+sentinel:// and redis+cluster://)");
  }

  std::string_view rest = url.substr(sep + 3);
  // A '?' or '#' in the user information belongs to a password, so query and
  // fragment start after the last '@'.
  const auto at = rest.rfind('@');
  const auto host_from = at == std::string_view::npos ? 0 : at;
  if (rest.find('#', host_from) != std::string_view::npos) return url_error("fragments are not supported");
  std::string_view query;
  if (const auto q = rest.find('?', host_from); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    std::string decoded;
    if (!percent_decode(user, decoded)) {
      return url_error("malformed percent-escape in the user name");
    }
    if (!decoded.empty()) info.username = decoded;
    if (colon != std::string_view::npos) {
      if (!percent_decode(userinfo.substr(colon + 1), decoded)) {
        return url_error("malformed percent-escape in the password");
      }
      if (!decoded.empty()) info.password = std::move(decoded);
    }
  }
  if (auto err = parse_query(query, info.url_tls)) return url_error(*err);

  std::string_view hostport = rest;
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }

  std::vector<Endpoint> nodes;
  if (sentinel || cluster) {
    for (;;) {
      const auto comma = hostport.find(',');
      Endpoint node{"127.0.0.1", sentinel ? kSentinelPort : kRedisPort};
      if (auto err = parse_endpoint(hostport.substr(0, comma), node)) return url_error(*err);
      nodes.push_back(std::move(node));
      if (comma == std::string_view::npos) break;
      hostport.remove_prefix(comma + 1);
    }
    if (cluster) {
      info.host = nodes.front().host;
      info.port = nodes.front().port;
      info.cluster = ClusterSettings{std::move(nodes), 0};
    }
  }
  if (sentinel) {
    SentinelSettings s;
    s.nodes = std::move(nodes);
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (name.empty()) return url_error("redis+sentinel:// needs the primary's name: redis+sentinel://host:port/name");
    s.service = std::string(name);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    info.sentinel = std::move(s);
  } else if (!cluster) {
    Endpoint ep{info.host, kRedisPort};
    if (auto err = parse_endpoint(hostport, ep)) return url_error(*err);
    info.host = std::move(ep.host);
    info.port = ep.port;
  }

  if (!path.empty() && !parse_digits(path, info.db)) {
    return url_error("invalid database" + echo_number(path) + " (expected a non-negative integer)");
  }
  return info;
}

std::string Endpoint::address() const {
  std::string out;
  if (host.find(':') != std::string::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string ConnectionInfo::display() const {
  std::string out = sentinel  ? "redis+sentinel://"
                    : cluster ? (use_tls ? "rediss+cluster://" : "redis+cluster://")
                    : use_tls ? "rediss://"
                              : "redis://";
  if (username) {
    out += percent_encode(*username);
    out += '@';
  }
  if (sentinel) {
    for (std::size_t i = 0; i < sentinel->nodes.size(); ++i) {
      if (i > 0) out += ',';
      out += sentinel->nodes[i].address();
    }
    out += '/';
    out += percent_encode(sentinel->service);
  } else if (cluster) {
    for (std::size_t i = 0; i < cluster->seeds.size(); ++i) {
      if (i > 0) out += ',';
      out += cluster->seeds[i].address();
    }
  } else {
    out += address();
  }
  out += '/';
  out += std::to_string(db);
  return out;
}

std::string ConnectionInfo::address() const {
  if (sentinel) return "primary " + sentinel->service;
  return Endpoint{host, port}.address();
}

}  // namespace tovik::redis
