// The one shared, auto-reconnecting connection of a TovikCore, created by the
// first operation that needs it. Concurrent first callers wait for a single
// attempt; a failed attempt leaves the cell empty for the next caller.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "platform/redis/connection.hpp"
#include "platform/runtime/async_cell.hpp"

namespace tovik::lib {

struct SharedConn {
  redis::Connection conn;
  std::uint64_t generation;  // of the run time, see rt::generation()
  friend bool operator==(const SharedConn& a, const SharedConn& b) {
    return a.conn.same_as(b.conn) && a.generation == b.generation;
  }
};

using SharedConnCell = rt::AsyncCell<SharedConn, redis::Error>;

boost::asio::awaitable<redis::RResult<redis::Connection>> shared_conn(std::shared_ptr<SharedConnCell> cell,
                                                                      redis::ConnectionInfo info);

}  // namespace tovik::lib
