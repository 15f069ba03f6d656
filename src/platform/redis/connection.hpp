// A multiplexed Redis connection: many concurrent callers on one socket,
// their requests written together and replies matched first in, first out.
// The matching, the back-pressure and the reconnect policy live in the
// socket-free ConnMachine; this is the asio transport around it.
//
// Kinds, distinct on purpose:
//  - managed: after a lost connection the requests in flight fail with an I/O
//    error and the next request reconnects by itself (with back-off after
//    failed attempts); a silent connection that owes replies is probed with a
//    PING and dropped when the silence goes on;
//  - blocking: reconnecting as well, for blocking reads (XREADGROUP BLOCK):
//    no response time limit, and a health check longer than the block;
//  - plain: stays down once lost; the doctor's has connect and response
//    time limits.
// Every socket has TCP keepalive on. Handles are cheap copies of one shared
// connection; the socket closes when the last handle goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/redis/command.hpp"
#include "platform/redis/error.hpp"
#include "platform/redis/pipeline.hpp"
#include "platform/redis/reply.hpp"
#include "platform/redis/request.hpp"
#include "platform/redis/script.hpp"
#include "platform/redis/url.hpp"
#include "platform/runtime/waiter.hpp"

namespace tovik::redis {

namespace asio = boost::asio;
using Millis = std::chrono::milliseconds;

// How long a connection that owes replies may stay silent before it is
// probed with a PING, and again before it counts as dead.
inline constexpr Millis kHealthCheck{15000};

struct ConnectOptions {
  bool reconnect = true;
  std::optional<Millis> connect_timeout;
  std::optional<Millis> response_timeout;
  std::optional<Millis> health_check = kHealthCheck;

  static ConnectOptions managed() { return {}; }
  static ConnectOptions plain() { return {false, std::nullopt, std::nullopt, kHealthCheck}; }
  static ConnectOptions limited(Millis timeout) { return {false, timeout, timeout, std::nullopt}; }
  // Blocking commands of up to `block` must not look like a silent server;
  // a block without end leaves the silence to TCP keepalive.
  static ConnectOptions blocking(Millis block) {
    return {true, std::nullopt, std::nullopt,
            block.count() > 0 ? std::optional<Millis>(block + Millis(1000)) : std::nullopt};
  }
};

using ExecWaiter = std::shared_ptr<rt::Waiter<RResult<Replies>>>;

class ClusterRouter;

namespace detail {
class ConnState;
// A ticket that names one request on this connection (any thread).
std::uint64_t next_ticket(const std::shared_ptr<ConnState>& st);
// Queues a request on the connection (any thread).
void submit(const std::shared_ptr<ConnState>& st, std::uint64_t ticket, Request req, ExecWaiter waiter);
// Cancels a queued or written request on behalf of its waiter.
void cancel(const std::shared_ptr<ConnState>& st, std::uint64_t ticket, const ExecWaiter& waiter);
}  // namespace detail

class Connection {
 public:
  // Opens the first connection; a failure is returned, not thrown. On a
  // cluster, the connection serves the queue's slot wherever it lives.
  static asio::awaitable<RResult<Connection>> open(ConnectionInfo info, ConnectOptions options);

  // Sends a raw request; completes with its replies (server error replies
  // included as values) or a transport error.
  asio::awaitable<RResult<Replies>> exec(Request req) const;

  // Coroutines start when awaited, so what they are given is taken by value;
  // `script` must outlive the call.
  // One command; an error reply becomes an Error with the server's code.
  asio::awaitable<RResult<Reply>> command(Command cmd) const;
  // A pipeline or transaction; see Pipeline.
  asio::awaitable<RResult<Replies>> pipeline(Pipeline p) const;
  // EVALSHA `call` (built from script.invocation()); on NOSCRIPT loads the
  // script text and sends the same call once more.
  asio::awaitable<RResult<Reply>> run_script(const Script& script, Command call) const;

  const ConnectionInfo& info() const;
  // False once a plain connection is lost or the handle was closed.
  bool usable() const;
  // Closes the socket now; requests in flight fail.
  void close() const;
  // Whether both handles refer to one connection.
  bool same_as(const Connection& other) const { return owner_ == other.owner_ && router_ == other.router_; }

 private:
  struct Owner;
  explicit Connection(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  explicit Connection(std::shared_ptr<ClusterRouter> router) : router_(std::move(router)) {}
  const std::shared_ptr<detail::ConnState>& state() const;
  asio::awaitable<RResult<Replies>> routed_exec(Request req) const;

  // The single-server path, without the cluster's routing.
  template <class Token>
  auto async_exec(Request req, Token&& token) const {
    return asio::async_initiate<Token, void(RResult<Replies>)>(
        [st = state()](auto handler, Request req) {
          std::weak_ptr<detail::ConnState> weak = st;
          const auto ticket = detail::next_ticket(st);
          auto w = rt::make_waiter<RResult<Replies>>(std::move(handler), [weak, ticket](const ExecWaiter& w) {
            if (auto s = weak.lock()) {
              detail::cancel(s, ticket, w);
            } else {
              w->complete(fail(Error::cancelled()));
            }
          });
          detail::submit(st, ticket, std::move(req), std::move(w));
        },
        token, std::move(req));
  }

  std::shared_ptr<Owner> owner_;           // one server
  std::shared_ptr<ClusterRouter> router_;  // or a slot of a cluster
};

// Not a coroutine: a request to one server costs no frame of its own.
inline asio::awaitable<RResult<Replies>> Connection::exec(Request req) const {
  if (router_) return routed_exec(std::move(req));
  return async_exec(std::move(req), asio::use_awaitable);
}

}  // namespace tovik::redis
