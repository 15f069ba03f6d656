// Finding a Sentinel-monitored primary: where the sentinels say it is, and
// whether the server there agrees that it is the primary.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/redis/error.hpp"
#include "platform/redis/resp_parser.hpp"
#include "platform/redis/stream.hpp"
#include "platform/redis/url.hpp"

namespace tovik::redis {

// Asks the sentinels in turn for the primary's address, connects and logs in
// there, and checks with ROLE that it is the primary. While a failover is
// under way (the server named is unreachable or not the primary yet) it asks
// again with back-off, for a few seconds at most; when no sentinel can tell,
// it fails at once.
asio::awaitable<RResult<Stream>> open_primary(const ConnectionInfo& info);

// A subscription to the sentinels' announcements of a new primary
// ("+switch-master"), on the first sentinel that answers.
asio::awaitable<RResult<Stream>> subscribe_switches(const SentinelSettings& s);

// Reads until the sentinel announces a new primary for `s.service` (true) or
// the subscription ends (false).
asio::awaitable<bool> next_switch(Stream& stream, RespParser& parser, const SentinelSettings& s);

}  // namespace tovik::redis
