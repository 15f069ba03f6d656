#include "lib/shared_conn.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/runtime.hpp"

namespace tovik::lib {

namespace asio = boost::asio;
using redis::Connection;
using redis::RResult;

bool SharedConnCell::filled() const {
  std::lock_guard lock(mutex_);
  return conn_.has_value() && generation_ == rt::generation();
}

bool SharedConnCell::unlink(const WaiterPtr& w) {
  std::lock_guard lock(mutex_);
  return std::erase(waiters_, w) > 0;
}

asio::awaitable<RResult<Connection>> shared_conn(std::shared_ptr<SharedConnCell> cell,
                                                 redis::ConnectionInfo info) {
  const auto gen = rt::generation();
  {
    std::unique_lock lock(cell->mutex_);
    // A connection made before fork() belongs to the parent's sockets.
    if (cell->conn_ && cell->generation_ == gen) co_return *cell->conn_;
    if (cell->connecting_) {
      lock.unlock();
      auto waiting = cell->async_wait_ready(asio::use_awaitable);
      co_return co_await std::move(waiting);
    }
    cell->connecting_ = true;
  }
  // If this caller is cancelled while connecting, the cell must not stay
  // "connecting" for ever: release it and let the waiters fail.
  struct Release {
    SharedConnCell* cell;
    bool done = false;
    ~Release() {
      if (done) return;
      std::vector<SharedConnCell::WaiterPtr> waiters;
      {
        std::lock_guard lock(cell->mutex_);
        cell->connecting_ = false;
        waiters.swap(cell->waiters_);
      }
      for (auto& w : waiters) w->complete(fail(redis::Error::io("connection attempt was cancelled")));
    }
  } release{cell.get()};
  auto r = co_await Connection::open(std::move(info), redis::ConnectOptions::managed());
  release.done = true;
  std::vector<SharedConnCell::WaiterPtr> waiters;
  {
    std::lock_guard lock(cell->mutex_);
    cell->connecting_ = false;
    if (r) {
      cell->conn_ = *r;
      cell->generation_ = gen;
    }
    waiters.swap(cell->waiters_);
  }
  for (auto& w : waiters) {
    if (r) {
      w->complete(*r);
    } else {
      w->complete(fail(r.error()));
    }
  }
  co_return r;
}

}  // namespace tovik::lib
