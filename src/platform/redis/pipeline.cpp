/*
 * Builds the wire bytes of a pipeline and turns its raw replies back into the kept ones;
 * executed() strips the two extra replies a transaction costs, so take() filters the inner replies
 * the same way for both kinds.
 */
#include "platform/redis/pipeline.hpp"

#include <utility>

namespace tovik::redis {
namespace {

// Encoded once, on first use, and shared by every transaction.
const std::string& multi_bytes() {
  static const std::string s = Command("MULTI").encoded();
  return s;
}

const std::string& exec_bytes() {
  static const std::string s = Command("EXEC").encoded();
  return s;
}

}  // namespace

Request Pipeline::request() const {
  Request r;
  if (atomic_) {
    r.bytes.reserve(body_.size() + 32);
    r.bytes += multi_bytes();
    r.bytes += body_;
    r.bytes += exec_bytes();
    // MULTI and EXEC get a reply each, and each queued command gets one more, so three commands
    // expect five replies.
    r.replies = keep_.size() + 2;
  } else {
    r.bytes = body_;
    r.replies = keep_.size();
  }
  return r;
}

RResult<std::vector<Reply>> Pipeline::executed(std::vector<Reply> raw) const {
  if (!atomic_) return fail(Error::type("not a transaction"));
  if (raw.size() != keep_.size() + 2) return fail(Error::protocol("transaction reply count mismatch"));
  // A command refused while queuing aborts the whole transaction; its own
  // error says more than EXECABORT does.
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i].is_error()) return fail(Error::server(raw[i].str));
  }
  Reply exec = std::move(raw.back());
  if (exec.is_error()) return fail(Error::server(exec.str));
  if (exec.is_nil()) return fail(Error::type("transaction aborted"));
  if (!exec.is_array() || exec.elements.size() != keep_.size()) {
    return fail(Error::type("unexpected reply to EXEC"));
  }
  return std::move(exec.elements);
}

RResult<std::vector<Reply>> Pipeline::take(std::vector<Reply> raw) const {
  if (atomic_) {
    auto replies = executed(std::move(raw));
    if (!replies) return replies;
    raw = std::move(*replies);
  } else if (raw.size() != keep_.size()) {
    return fail(Error::protocol("pipeline reply count mismatch"));
  }
  std::vector<Reply> out;
  out.reserve(keep_.size());
  for (std::size_t i = 0; i < keep_.size(); ++i) {
    Reply& r = raw[i];
    if (r.is_error()) return fail(Error::server(r.str));
    // With add, add_ignored, add the result holds two replies; an error reply even in an ignored
    // slot fails the whole result.
    if (keep_[i]) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tovik::redis
