/*
 * Converts parsed replies into plain values, each returning an Error instead of throwing. An error
 * reply handed to any converter becomes a server Error with its code rather than a type mismatch,
 * and string replies are parsed where numbers are expected.
 */
#include "platform/redis/reply_convert.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tovik::redis {
namespace {

Error unexpected(const Reply& r, std::string_view wanted) {
  if (r.is_error()) return Error::server(r.str);
  return Error::type(fmt::format("unexpected reply type: expected {}, got {}", wanted, type_name(r)));
}

// The whole text must be a number: "12x", " 12", "+5", "" and values beyond the 64-bit range all
// give nullopt.
std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view type_name(const Reply& r) {
  switch (r.type) {
    case ReplyType::SimpleString: return "simple string";
    case ReplyType::Error: return "error";
    case ReplyType::Integer: return "integer";
    case ReplyType::Bulk: return "bulk string";
    case ReplyType::Nil: return "nil";
    case ReplyType::Array: return "array";
  }
  return "unknown";
}

RResult<std::int64_t> as_int(const Reply& r) {
  if (r.type == ReplyType::Integer) return r.integer;
  if (r.is_string()) {
    if (auto v = parse_int(r.str)) return *v;
    // The offending text is cut to 64 characters and quoted with escapes.
    return fail(Error::type(fmt::format("reply is not an integer: {:?}", r.str.substr(0, 64))));
  }
  return fail(unexpected(r, "integer"));
}

RResult<std::optional<std::int64_t>> as_opt_int(const Reply& r) {
  // A nil reply is an empty optional, not an error; anything else goes through as_int.
  if (r.is_nil()) return std::optional<std::int64_t>();
  auto v = as_int(r);
  if (!v) return std::move(v).failure();
  return std::optional<std::int64_t>(*v);
}

RResult<double> as_double(const Reply& r) {
  if (r.type == ReplyType::Integer) return static_cast<double>(r.integer);
  if (r.is_string()) {
    std::string s = r.str;
    // Infinities are matched by hand; any other text must be consumed by strtod to its end, so
    // "1.5" gives 1.5 and "1.5s" fails.
    if (s == "inf" || s == "+inf") return HUGE_VAL;
    if (s == "-inf") return -HUGE_VAL;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size()) return d;
    return fail(Error::type(fmt::format("reply is not a number: {:?}", r.str.substr(0, 64))));
  }
  return fail(unexpected(r, "number"));
}

RResult<std::optional<std::string>> as_opt_bytes(Reply&& r) {
  if (r.is_nil()) return std::optional<std::string>();
  if (r.is_string()) return std::optional<std::string>(std::move(r.str));
  return fail(unexpected(r, "bulk string"));
}

RResult<std::string> as_text(Reply&& r) {
  if (r.is_string()) return std::move(r.str);
  return fail(unexpected(r, "string"));
}

RResult<std::vector<Reply>> as_array(Reply&& r) {
  // A nil array reads as an empty one, so the two cannot be told apart.
  if (r.is_nil()) return std::vector<Reply>();
  if (r.is_array()) return std::move(r.elements);
  return fail(unexpected(r, "array"));
}

RResult<std::vector<std::pair<std::string, std::string>>> as_pairs(Reply&& r) {
  auto arr = as_array(std::move(r));
  if (!arr) return std::move(arr).failure();
  // A flat list such as [a, 1, b, 2] of bulk strings becomes (a, 1), (b, 2); an odd count cannot
  // be paired.
  if (arr->size() % 2 != 0) return fail(Error::type("unexpected reply: odd number of map elements"));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(arr->size() / 2);
  for (std::size_t i = 0; i < arr->size(); i += 2) {
    auto& k = (*arr)[i];
    auto& v = (*arr)[i + 1];
    // The first non-string of the pair is the one reported, so an integer value fails here too.
    if (!k.is_string() || !v.is_string()) return fail(unexpected(k.is_string() ? v : k, "string"));
    out.emplace_back(std::move(k.str), std::move(v.str));
  }
  return out;
}

}  // namespace tovik::redis
