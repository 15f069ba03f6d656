// Lane maintenance, queue size and cron records.
#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

using redis::Command;

asio::awaitable<redis::RResult<std::int64_t>> Queue::queue_size(const redis::Connection& conn) const {
  redis::Pipeline p;
  for (const auto& lane : lanes_) {
    p.add(Command("XLEN").arg(stream_key(lane)));
    p.add(Command("ZCARD").arg(delayed_key(lane)));
  }
  auto replies = co_await conn.pipeline(p);
  if (!replies) co_return std::move(replies).failure();
  std::int64_t total = 0;
  for (const auto& r : *replies) {
    auto n = redis::as_int(r);
    if (!n) co_return std::move(n).failure();
    total += *n;
  }
  co_return total;
}

asio::awaitable<redis::RResult<Unit>> Queue::record_cron(const redis::Connection& conn, std::string_view name,
                                                        std::string_view record) const {
  auto r = co_await conn.command(Command("HSET").arg(cron_key()).arg(name).arg(record));
  if (!r) co_return std::move(r).failure();
  co_return Unit{};
}

}  // namespace tovik::queue
