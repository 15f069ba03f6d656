// The connection side of a queue on a Redis Cluster. Every key of a queue
// hashes to one slot, so every request goes to the primary that serves that
// slot, over one multiplexed connection per node. Redirects are followed
// here and never reach the caller: MOVED moves the queue's requests to the
// new owner; ASK sends the redirected commands once to the node the slot is
// moving to; TRYAGAIN and CLUSTERDOWN are waited out with back-off. A lost
// connection has the slot's owner looked up again.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/redis/connection.hpp"

namespace tovik::redis {

class ClusterRouter : public std::enable_shared_from_this<ClusterRouter> {
 public:
  ClusterRouter(ConnectionInfo info, ConnectOptions options, Endpoint owner);
  // Finds the slot's owner and connects to it; a failure is returned.
  static asio::awaitable<RResult<std::shared_ptr<ClusterRouter>>> open(ConnectionInfo info, ConnectOptions options);

  // A request of any shape (commands, pipelines, transactions, or several of
  // these back to back), with its replies in order.
  asio::awaitable<RResult<Replies>> exec(Request req);

  const ConnectionInfo& info() const { return info_; }
  bool usable() const { return !closed_.load(std::memory_order_acquire); }
  void close();

  // One part of a request that is sent again as a whole when redirected: a
  // single command, or a MULTI ... EXEC transaction.
  struct Part {
    Request request;
    std::size_t first_reply = 0;
    bool atomic = false;
  };

 private:
  Endpoint owner() const;
  void set_owner(const Endpoint& at);
  asio::awaitable<RResult<Connection>> node(Endpoint at);
  asio::awaitable<RResult<Replies>> send(Endpoint at, Request req, bool asking);
  // Carries one redirected part of a request through to its replies.
  asio::awaitable<RResult<Replies>> settle(const Part& part, Replies replies);
  // Looks the owner up again, off the caller's path, one look-up at a time.
  void refresh_soon(const asio::any_io_executor& ex);

  const ConnectionInfo info_;
  const ConnectOptions options_;
  mutable std::mutex mutex_;
  Endpoint owner_;                           // guarded by mutex_
  std::map<std::string, Connection> nodes_;  // by address; guarded by mutex_
  std::atomic<bool> refreshing_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace tovik::redis
