/*
 * Finds which primary serves a cluster slot and reads the redirects in error replies.
 * find_slot_owner asks each known node for CLUSTER SLOTS in turn, on a fresh logged-in connection,
 * and owner_in picks the primary out of the reply. redirect_of and parse_endpoint turn MOVED, ASK,
 * TRYAGAIN and CLUSTERDOWN errors into a Redirect. open_slot_owner joins the search to a
 * connection for the home slot.
 */
#include "platform/redis/cluster_map.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/redis/deadline.hpp"
#include "platform/redis/socket.hpp"

namespace tovik::redis {
namespace {

// One node that does not answer must not hold up asking the next.
constexpr Millis kAskLimit{1000};

// Splits at the last colon so IPv6 hosts keep their own colons: "[::1]:6380" gives host "::1" and
// port 6380, ":7000" gives the host of `from` and port 7000. A port of 0, a missing port or
// trailing characters after the digits give nullopt.
std::optional<Endpoint> parse_endpoint(std::string_view text, const Endpoint& from) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint16_t port = 0;
  const auto digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return Endpoint{host.empty() ? from.host : std::string(host), port};
}

Login login_of(const ConnectionInfo& info) { return Login{info.username, info.password, 0, info.tls.get()}; }

// The primary of `slot` in a CLUSTER SLOTS reply: ranges of
// [first, last, [host, port, id, ...], replicas...].
std::optional<Endpoint> owner_in(const Reply& map, std::uint16_t slot, const Endpoint& asked) {
  // A range whose bounds are not integers is skipped, but a matching range with a malformed
  // primary ends the search with nullopt.
  if (!map.is_array()) return std::nullopt;
  for (const auto& range : map.elements) {
    if (!range.is_array() || range.elements.size() < 3) continue;
    const auto& lo = range.elements[0];
    const auto& hi = range.elements[1];
    const auto& primary = range.elements[2];
    if (lo.type != ReplyType::Integer || hi.type != ReplyType::Integer) continue;
    if (slot < lo.integer || slot > hi.integer) continue;
    if (!primary.is_array() || primary.elements.size() < 2 || !primary.elements[0].is_string() ||
        primary.elements[1].type != ReplyType::Integer || primary.elements[1].integer <= 0 ||
        primary.elements[1].integer > 65535) {
      return std::nullopt;
    }
    // An empty or "?" host: the node does not know its own address; it is
    // reached where it was asked.
    const auto& host = primary.elements[0].str;
    return Endpoint{host.empty() || host == "?" ? asked.host : host,
                    static_cast<std::uint16_t>(primary.elements[1].integer)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Redirect> redirect_of(std::string_view error, const Endpoint& from) {
  const auto space = error.find(' ');
  const auto code = error.substr(0, space);
  if (code == "TRYAGAIN" || code == "CLUSTERDOWN") return Redirect{Redirect::Kind::Wait, {}};
  const bool moved = code == "MOVED";
  if (!moved && code != "ASK") return std::nullopt;
  // "MOVED <slot> <host>:<port>"
  const auto rest = space == std::string_view::npos ? std::string_view() : error.substr(space + 1);
  const auto gap = rest.find(' ');
  if (gap == std::string_view::npos) return std::nullopt;
  auto to = parse_endpoint(rest.substr(gap + 1), from);
  if (!to) return std::nullopt;
  return Redirect{moved ? Redirect::Kind::Moved : Redirect::Kind::Ask, std::move(*to)};
}

// Cluster nodes serve only database 0, and clearing the cluster settings makes the copy describe a
// plain connection to that one node.
ConnectionInfo node_info(const ConnectionInfo& info, const Endpoint& node) {
  ConnectionInfo n = info;
  n.host = node.host;
  n.port = node.port;
  n.db = 0;
  n.cluster.reset();
  return n;
}

// Nodes in `also` that already appear among the seeds are not added twice, so no node is asked
// twice.
asio::awaitable<RResult<Endpoint>> find_slot_owner(const ConnectionInfo& info, std::uint16_t slot,
                                                   std::vector<Endpoint> also) {
  std::vector<Endpoint> nodes = info.cluster->seeds;
  for (auto& node : also) {
    if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(std::move(node));
  }
  // Returned as is when there are no nodes to ask; otherwise each failure overwrites it, so the
  // caller sees the last node's reason.
  Error last = Error::io("no cluster node configured");
  for (const auto& node : nodes) {
    std::vector<Command> extra;
    extra.push_back(std::move(Command("CLUSTER").arg("SLOTS")));
    auto asking = within(connect_to(node, login_of(info), std::move(extra)), kAskLimit,
                         fmt::format("cluster node {}", node.address()));
    auto asked = co_await std::move(asking);
    if (!asked) {
      last = std::move(asked).error();
      // A refusal of the password will be the same everywhere.
      if (last.kind == Error::Kind::Server) co_return fail(std::move(last));
      continue;
    }
    // Only the slot map is needed, so the connection is closed before its reply is read; the first
    // reply is that of CLUSTER SLOTS.
    asked->first.close();
    const Reply& map = asked->second.front();
    if (map.is_error()) {
      // No other node will answer differently, so the search stops here with a hint instead of
      // trying the rest.
      if (map.str.find("cluster support disabled") != std::string::npos) {
        co_return fail(Error::io(fmt::format(
            "{} is not a cluster node (cluster support disabled): use a redis:// URL without cluster mode",
            node.address())));
      }
      last = Error::server(map.str);
      continue;
    }
    // A node that answers without a primary for the slot does not end the search; the next node is
    // asked.
    if (auto owner = owner_in(map, slot, node)) co_return std::move(*owner);
    last = Error::io(fmt::format("cluster node {} knows no primary for slot {} (CLUSTERDOWN?)", node.address(), slot));
  }
  co_return fail(std::move(last));
}

// The replies of the login are dropped; only the stream is returned.
asio::awaitable<RResult<Stream>> open_slot_owner(const ConnectionInfo& info) {
  auto finding = find_slot_owner(info, info.cluster->home_slot);
  auto owner = co_await std::move(finding);
  if (!owner) co_return std::move(owner).failure();
  auto connecting = connect_to(*owner, login_of(info));
  auto r = co_await std::move(connecting);
  if (!r) co_return std::move(r).failure();
  co_return std::move(r->first);
}

}  // namespace tovik::redis
