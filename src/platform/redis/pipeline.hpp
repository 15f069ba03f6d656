// Several commands in one request. An atomic pipeline is wrapped in MULTI and
// EXEC. Commands added with add_ignored() have their replies left out of the
// result; an error reply anywhere (or a transport failure) fails it whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/redis/command.hpp"
#include "platform/redis/error.hpp"
#include "platform/redis/reply.hpp"
#include "platform/redis/request.hpp"

namespace tovik::redis {

class Pipeline {
 public:
  explicit Pipeline(bool atomic = false) : atomic_(atomic) {}

  Pipeline& add(const Command& cmd) { return push(cmd, true); }
  Pipeline& add_ignored(const Command& cmd) { return push(cmd, false); }

  bool atomic() const { return atomic_; }
  std::size_t size() const { return keep_.size(); }
  bool empty() const { return keep_.empty(); }

  Request request() const;
  // Turns the raw replies of request() into the kept replies, in order.
  RResult<std::vector<Reply>> take(std::vector<Reply> raw) const;
  // For a transaction: the reply of every command, error replies included,
  // once EXEC ran it. The server does not roll back a command that fails at
  // run time, so the others were applied; an error here means nothing was.
  RResult<std::vector<Reply>> executed(std::vector<Reply> raw) const;
  // The name of the i-th command, for error texts.
  const std::string& name(std::size_t i) const { return names_[i]; }

 private:
  Pipeline& push(const Command& cmd, bool keep) {
    cmd.encode_to(body_);
    keep_.push_back(keep);
    names_.emplace_back(cmd.name());
    return *this;
  }

  bool atomic_;
  std::string body_;
  std::vector<bool> keep_;
  std::vector<std::string> names_;
};

}  // namespace tovik::redis
