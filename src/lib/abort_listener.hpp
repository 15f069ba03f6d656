// The abort listener of one TovikCore: filled by the first next_abort with a
// subscription to the queue's abort channel, whose forwarding task puts every
// aborted id into a bounded queue (oldest dropped when full) that next_abort
// calls take from.
#pragma once

#include <memory>
#include <string>

#include "platform/redis/error.hpp"
#include "platform/runtime/async_cell.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/stop_signal.hpp"

namespace tovik::lib {

using AbortQueue = rt::Channel<std::string>;
using AbortCell = rt::AsyncCell<std::shared_ptr<AbortQueue>, redis::Error>;

struct AbortListener {
  std::shared_ptr<AbortCell> cell = AbortCell::create();
  // Fired when the object goes away, so that its forwarding task closes the
  // subscription instead of holding a connection for nobody.
  std::shared_ptr<rt::StopSignal> closing = rt::StopSignal::create();

  AbortListener() = default;
  AbortListener(const AbortListener&) = delete;
  AbortListener& operator=(const AbortListener&) = delete;
  ~AbortListener() { closing->fire(); }
};

}  // namespace tovik::lib
