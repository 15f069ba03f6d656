// How an asynchronous operation fails: a Redis client error (mapped to the
// module's exceptions at the boundary), or an internal fault of the core
// (raised as the bridge's own exception type).
#pragma once

#include <string>
#include <utility>

#include "platform/redis/error.hpp"
#include "platform/result.hpp"

namespace tovik::py {

struct OpError {
  enum class Kind { Redis, Internal };

  Kind kind = Kind::Internal;
  redis::Error redis;
  std::string text;

  OpError() = default;
  OpError(redis::Error e) : kind(Kind::Redis), redis(std::move(e)) {}  // NOLINT: implicit on purpose
  static OpError internal(std::string text) {
    OpError e;
    e.kind = Kind::Internal;
    e.text = std::move(text);
    return e;
  }
};

template <class T>
using OpResult = Result<T, OpError>;

}  // namespace tovik::py
