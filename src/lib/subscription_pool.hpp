// Idle pub/sub connections of one TovikCore, kept between await_result
// calls so that a wait costs a SUBSCRIBE instead of a new connection.
// A connection goes back only after a clean wait (its UNSUBSCRIBE written),
// never after an error or a cancellation, so whatever is taken is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/redis/pubsub.hpp"

namespace tovik::lib {

class SubscriptionPool {
 public:
  // Enough for the waits one process usually has at a time; beyond it the
  // extra connections close when their wait ends.
  static constexpr std::size_t kMaxIdle = 32;

  // A connection subscribed to `channel` with the server's confirmation in
  // hand: an idle one when there is one, else a new one. An idle connection
  // the server has meanwhile dropped is replaced by a new one.
  boost::asio::awaitable<redis::RResult<redis::PubSub>> subscribe(redis::ConnectionInfo info, std::string channel);

  // Ends the subscription and keeps the connection for the next wait.
  static boost::asio::awaitable<void> give_back(std::shared_ptr<SubscriptionPool> pool, redis::PubSub sub);

  std::size_t idle_count() const;

 private:
  std::optional<redis::PubSub> take();

  mutable std::mutex mutex_;
  std::vector<redis::PubSub> idle_;
  std::uint64_t generation_ = 0;
};

}  // namespace tovik::lib
