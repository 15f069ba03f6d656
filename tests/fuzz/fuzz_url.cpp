// libFuzzer target for the redis:// URL parser: any text must give either
// settings that survive a round trip or an error that quotes back nothing but
// the scheme and plain numbers (a malformed URL may carry a password anywhere).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/redis/url.hpp"

using tovik::redis::ConnectionInfo;
using tovik::redis::Error;
using tovik::redis::parse_url;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encode_all(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

bool same_place(const ConnectionInfo& a, const ConnectionInfo& b) {
  return a.host == b.host && a.port == b.port && a.db == b.db && a.username == b.username;
}

// Everything between double quotes in an error text must be the scheme the
// caller wrote, made of digits and signs only, or a query parameter's name of
// letters, digits and underscores: never a value, where a secret could be.
void check_error_text(std::string_view url, const Error& e) {
  check(e.kind == Error::Kind::Url);
  constexpr std::string_view prefix = "invalid redis URL: ";
  check(e.text.compare(0, prefix.size(), prefix) == 0);
  const auto sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? std::string_view{} : url.substr(0, sep);
  std::string_view rest(e.text);
  for (;;) {
    const auto open = rest.find('"');
    if (open == std::string_view::npos) break;
    const auto close = rest.find('"', open + 1);
    check(close != std::string_view::npos);
    const std::string_view quoted = rest.substr(open + 1, close - open - 1);
    bool number = !quoted.empty();
    for (char c : quoted) number = number && ((c >= '0' && c <= '9') || c == '-' || c == '+');
    bool name = !quoted.empty() && quoted.size() <= 40;
    for (char c : quoted) {
      name = name && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    }
    check(number || name || quoted == scheme);
    rest.remove_prefix(close + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_url(url);
  if (!parsed) {
    check_error_text(url, parsed.error());
    return 0;
  }
  const ConnectionInfo& info = parsed.value();
  check(info.port != 0);
  check(info.db >= 0);
  check(!info.host.empty());
  check(!info.username || !info.username->empty());
  check(!info.password || !info.password->empty());

  // The display form names the same server and never the password.
  const std::string shown = info.display();
  auto again = parse_url(shown);
  check(again.ok());
  check(same_place(again.value(), info));
  check(!again.value().password);

  // Credentials of any bytes survive percent-encoding.
  std::string full = "redis://";
  full += encode_all(info.username.value_or(""));
  full += ':';
  full += encode_all(info.password.value_or(""));
  full += '@';
  full += info.address();
  full += '/';
  full += std::to_string(info.db);
  auto round = parse_url(full);
  check(round.ok());
  check(same_place(round.value(), info));
  check(round.value().password == info.password);
  return 0;
}
