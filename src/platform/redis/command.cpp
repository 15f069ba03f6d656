/*
 * Builds RESP2 requests as they are given: each arg call appends one bulk string to the body and
 * counts it, and encode_to adds the "*N" array header only when the request is written. For
 * example, Command("GET").arg("k") encodes as "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
 */
#include "platform/redis/command.hpp"

#include <charconv>

namespace tovik::redis {

namespace {

struct Decimal {
  // 24 characters hold any 64-bit integer in decimal. The longest is INT64_MIN, at 20 characters
  // with its sign.
  char digits[24];
  std::size_t size;
  std::string_view view() const { return {digits, size}; }
};

template <class Int>
Decimal decimal(Int v) {
  Decimal d;
  auto end = std::to_chars(d.digits, d.digits + sizeof d.digits, v).ptr;
  d.size = static_cast<std::size_t>(end - d.digits);
  return d;
}

}  // namespace

// The name is sent as the first bulk string, so argc counts it.
Command::Command(std::string_view name) : name_(name) { arg(name); }

Command& Command::arg(std::string_view value) {
  body_ += '$';
  body_ += decimal(value.size()).view();
  body_ += "\r\n";
  body_.append(value);
  body_ += "\r\n";
  ++argc_;
  return *this;
}

Command& Command::arg(std::int64_t value) { return arg(decimal(value).view()); }

Command& Command::arg(std::uint64_t value) { return arg(decimal(value).view()); }

void Command::encode_to(std::string& out) const {
  out.reserve(out.size() + body_.size() + 16);
  out += '*';
  out += decimal(argc_).view();
  out += "\r\n";
  out += body_;
}

std::string Command::encoded() const {
  std::string out;
  encode_to(out);
  return out;
}

}  // namespace tovik::redis
