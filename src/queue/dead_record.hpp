// The dead-letter record as one HMGET reads it, shared by the dead-letter
// operations and the single-read job record.
#pragma once

#include <optional>
#include <string>

#include "platform/redis/command.hpp"
#include "platform/redis/error.hpp"
#include "platform/redis/reply.hpp"
#include "queue/facts.hpp"

namespace tovik::queue::detail {

redis::Command hmget_dead_record(const std::string& key);

// The record's three fields (payload, result, lane), or nothing when any is
// missing; the id and the time are the caller's to fill in.
redis::RResult<std::optional<DeadTask>> read_dead_record(redis::Reply&& reply);

}  // namespace tovik::queue::detail
