// The one pub/sub connection of a TovikCore, shared by its result waits and
// its abort listener. Closed when the object goes away, so that nothing
// holds a subscription for nobody.
#pragma once

#include <memory>

#include "platform/redis/subscription_hub.hpp"

namespace tovik::lib {

struct Subscriptions {
  std::shared_ptr<redis::SubscriptionHub> hub;

  explicit Subscriptions(std::shared_ptr<redis::SubscriptionHub> h) : hub(std::move(h)) {}
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;
  ~Subscriptions() {
    if (hub) hub->close();
  }
};

}  // namespace tovik::lib
