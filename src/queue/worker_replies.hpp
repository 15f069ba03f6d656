// The readers of the replies of the worker's pickup and settle scripts,
// shared by the one-task and the batch calls.
#pragma once

#include <span>

#include "platform/redis/reply.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

// How long a delivery's pickup record outlives its pickup when nothing
// settles it: long enough for any pickup sent again after a lost reply.
inline constexpr std::int64_t kPickupRecordMs = 24 * 3600 * 1000;

// One entry's words of the pickup script's reply.
redis::RResult<Queue::Pickup> read_pickup(std::span<redis::Reply> words);
redis::RResult<Queue::Finished> read_finished(const redis::Reply& r);

}  // namespace tovik::queue
