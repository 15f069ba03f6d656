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
//  - A query ("?...") or fragment ("#...") is rejected rather than ignored:
//    silently dropping "?db=3" or "?ssl=true" would connect somewhere other
//    than the user asked for.
//  - An empty user name or password counts as absent.
//  - Error texts never quote the user information. A URL that is malformed
//    may not split where its author meant (a forgotten '@' turns a password
//    into a host or port), so besides the scheme only text made of digits is
//    ever quoted back.

namespace {

constexpr std::string_view kPrefix = "invalid redis URL: ";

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

}  // namespace

RResult<ConnectionInfo> parse_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    return url_error("expected redis://[[user][:password]@]host[:port][/db]");
  }
  const std::string_view scheme = url.substr(0, sep);
  if (!is_scheme(scheme)) {
    // Whatever precedes "://" here may well be user information.
    return url_error("missing or malformed scheme (expected redis://)");
  }
  if (!iequals(scheme, "redis")) {
    return url_error("unsupported scheme " + quoted(scheme) + " (only redis:// is supported)");
  }

  ConnectionInfo info;
  std::string_view rest = url.substr(sep + 3);

  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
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

  if (const auto extra = rest.find_first_of("?#"); extra != std::string_view::npos) {
    return url_error("query parameters and fragments are not supported");
  }

  std::string_view hostport = rest;
  std::string_view path;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }

  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  if (!hostport.empty() && hostport[0] == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) {
      return url_error("unterminated IPv6 address (missing ']')");
    }
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return url_error("unexpected text after the IPv6 address");
      port = after.substr(1);
      has_port = true;
    }
    bool ok = host.find(':') != std::string_view::npos;
    for (char c : host) ok = ok && (hex_value(c) >= 0 || c == ':' || c == '.');
    if (!ok) return url_error("invalid IPv6 address");
  } else {
    const auto colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      has_port = true;
      if (port.find(':') != std::string_view::npos) {
        return url_error("too many ':' after the host (IPv6 addresses go in brackets)");
      }
    }
    for (char c : host) {
      if (!is_host_char(c)) {
        return url_error("invalid host name (allowed: letters, digits, '-', '.', '_')");
      }
    }
  }
  if (!host.empty()) info.host = std::string(host);

  if (has_port) {
    std::uint32_t value = 0;
    if (!parse_digits(port, value) || value == 0 || value > 65535) {
      return url_error("invalid port" + echo_number(port) + " (expected 1 to 65535)");
    }
    info.port = static_cast<std::uint16_t>(value);
  }

  if (!path.empty() && !parse_digits(path, info.db)) {
    return url_error("invalid database" + echo_number(path) + " (expected a non-negative integer)");
  }
  return info;
}

std::string ConnectionInfo::display() const {
  std::string out = "redis://";
  if (username) {
    out += percent_encode(*username);
    out += '@';
  }
  out += address();
  out += '/';
  out += std::to_string(db);
  return out;
}

std::string ConnectionInfo::address() const {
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

}  // namespace tovik::redis
