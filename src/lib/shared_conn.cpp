/*
 * Returns the cell's shared connection, opening it on first use and tagging it with the run time's
 * generation. A held connection from another generation is reset first, so that the get opens a
 * new one.
 */
#include "lib/shared_conn.hpp"

#include "platform/runtime/runtime.hpp"

namespace tovik::lib {

namespace asio = boost::asio;
using redis::Connection;
using redis::RResult;

asio::awaitable<RResult<Connection>> shared_conn(std::shared_ptr<SharedConnCell> cell, redis::ConnectionInfo info) {
  const auto gen = rt::generation();
  // A connection made before fork() belongs to the parent's sockets.
  if (auto held = cell->peek(); held && held->generation != gen) cell->reset_if(*held);
  auto open = [info = std::move(info), gen]() -> asio::awaitable<RResult<SharedConn>> {
    auto r = co_await Connection::open(info, redis::ConnectOptions::managed());
    if (!r) co_return std::move(r).failure();
    co_return SharedConn{std::move(*r), gen};
  };
  auto getting = cell->get(std::move(open));
  auto r = co_await std::move(getting);
  if (!r) co_return std::move(r).failure();
  // Only the connection leaves; its generation stays with the cell.
  co_return std::move(r->conn);
}

}  // namespace tovik::lib
