// Where a Redis Cluster keeps a slot: the slot map asked of its nodes, and
// the redirects a node answers with when the slot is elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/redis/error.hpp"
#include "platform/redis/reply.hpp"
#include "platform/redis/stream.hpp"
#include "platform/redis/url.hpp"

namespace tovik::redis {

struct Redirect {
  enum class Kind {
    Moved,  // the slot lives on `to` now
    Ask,    // this key is being moved: ask `to`, once, after ASKING
    Wait,   // the slot is being moved or the cluster is down: try again soon
  };
  Kind kind = Kind::Wait;
  Endpoint to;
};

// The redirect an error reply stands for, if it is one. An empty host in the
// reply means the host of `from`, the node that answered.
std::optional<Redirect> redirect_of(std::string_view error, const Endpoint& from);

// The primary that serves `slot`, as the first node that answers says: the
// seeds in turn, then the nodes in `also` (a node found since, which may be
// the one that just went away, so it is asked last). Replicas are never
// named.
boost::asio::awaitable<RResult<Endpoint>> find_slot_owner(const ConnectionInfo& info, std::uint16_t slot,
                                                          std::vector<Endpoint> also = {});

// The settings of a connection to one node of the cluster of `info`.
ConnectionInfo node_info(const ConnectionInfo& info, const Endpoint& node);

// A connection to the primary that serves the queue's slot, logged in.
boost::asio::awaitable<RResult<Stream>> open_slot_owner(const ConnectionInfo& info);

}  // namespace tovik::redis
