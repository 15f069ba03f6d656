// What the Redis client reports when something goes wrong. The text is used
// verbatim in exceptions and logs, so it must never carry a password.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tovik::redis {

struct Error {
  enum class Kind {
    Io,        // refused, unreachable, reset, dropped, timed out
    Server,    // an error reply from the server
    Protocol,  // a malformed reply stream (the connection is dropped)
    Type,      // a reply of a type the caller did not expect
    Url,       // an invalid connection URL
    Cancelled, // the caller gave up on the request
  };

  Kind kind = Kind::Io;
  std::string text;  // readable form, used verbatim
  std::string code;  // server error code (first word of the reply), else empty

  bool is_io() const { return kind == Kind::Io || kind == Kind::Protocol; }

  static Error io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static Error protocol(std::string text) { return {Kind::Protocol, std::move(text), {}}; }
  static Error type(std::string text) { return {Kind::Type, std::move(text), {}}; }
  static Error url(std::string text) { return {Kind::Url, std::move(text), {}}; }
  static Error cancelled() { return {Kind::Cancelled, "operation cancelled", {}}; }
  // An error reply "CODE rest of message": the code is the first word.
  static Error server(std::string_view reply) {
    auto sp = reply.find(' ');
    return {Kind::Server, std::string(reply),
            std::string(sp == std::string_view::npos ? reply : reply.substr(0, sp))};
  }
};

template <class T>
using RResult = Result<T, Error>;

}  // namespace tovik::redis
