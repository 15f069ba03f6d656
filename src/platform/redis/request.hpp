// What travels over a connection: encoded bytes that produce a known number
// of replies. Commands, pipelines and transactions all become one of these.
#pragma once

#include <cstddef>
#include <string>

#include "platform/redis/command.hpp"

namespace tovik::redis {

struct Request {
  std::string bytes;
  std::size_t replies = 0;

  static Request of(const Command& cmd) {
    Request r;
    cmd.encode_to(r.bytes);
    r.replies = 1;
    return r;
  }
};

}  // namespace tovik::redis
