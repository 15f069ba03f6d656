// A server-side script: its text and the SHA-1 digest that names it on the
// server. The server learns the text only when the script is first used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/redis/command.hpp"
#include "platform/redis/sha1.hpp"

namespace tovik::redis {

class Script {
 public:
  explicit Script(std::string_view text) : text_(text), sha_(sha1_hex(text)) {}

  std::string_view text() const { return text_; }
  const std::string& sha() const { return sha_; }

  // EVALSHA digest numkeys; the caller appends keys and arguments.
  Command invocation(std::int64_t numkeys) const {
    Command c("EVALSHA");
    c.arg(sha_).arg(numkeys);
    return c;
  }

 private:
  std::string text_;
  std::string sha_;
};

}  // namespace tovik::redis
