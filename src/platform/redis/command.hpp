// RESP2 request encoding: every argument is a bulk string; integers are sent
// as decimal text and byte strings unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovik::redis {

class Command {
 public:
  explicit Command(std::string_view name);

  Command& arg(std::string_view value);
  Command& arg(const char* value) { return arg(std::string_view(value)); }
  Command& arg(const std::string& value) { return arg(std::string_view(value)); }
  Command& arg(std::int64_t value);
  Command& arg(std::uint64_t value);
  Command& arg(int value) { return arg(static_cast<std::int64_t>(value)); }
  Command& arg(long long value) { return arg(static_cast<std::int64_t>(value)); }
  Command& arg(unsigned long long value) { return arg(static_cast<std::uint64_t>(value)); }

  template <class... A>
  Command& args(const A&... values) {
    (arg(values), ...);
    return *this;
  }

  // Number of words including the command name.
  std::size_t argc() const { return argc_; }
  // The command name as given (for error texts).
  std::string_view name() const { return name_; }
  // Appends the full RESP encoding ("*N\r\n$len\r\n...") to `out`.
  void encode_to(std::string& out) const;
  std::string encoded() const;

 private:
  std::string name_;
  std::string body_;  // the encoded words, without the "*N" header
  std::size_t argc_ = 0;
};

}  // namespace tovik::redis
