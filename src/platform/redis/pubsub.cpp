/*
 * Runs one subscriber connection: open() connects either to a given endpoint or through the normal
 * stream path, write() sends encoded commands, and next() turns what the server pushes into
 * events. read_reply() feeds the parser from the socket until one whole reply is parsed. Any write
 * or read failure, and any malformed reply, closes the stream, after which write() returns false
 * and next() returns nullopt. sharded_ picks the S-prefixed command and reply names throughout.
 */
#include "platform/redis/pubsub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/redis/cluster_map.hpp"
#include "platform/redis/command.hpp"
#include "platform/redis/socket.hpp"

namespace tovik::redis {
namespace {
// Completions yield an (error, bytes) pair instead of throwing, so each failure is handled by
// closing the stream.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The caller must pass a size of at least two, since the second element is read here; checking any
// third element is left to the caller.
bool is_kind(const Reply& r, std::string_view kind, std::size_t size) {
  return r.is_array() && r.elements.size() == size && r.elements[0].is_string() && r.elements[0].str == kind &&
         r.elements[1].is_string();
}
}  // namespace

// address_ is built from endpoint_, which is declared, and so initialised, before it.
PubSub::PubSub(Stream stream, Endpoint at, bool sharded)
    : stream_(std::make_unique<Stream>(std::move(stream))),
      parser_(std::make_unique<RespParser>()),
      endpoint_(std::move(at)),
      address_(endpoint_.address()),
      sharded_(sharded) {}

PubSub::~PubSub() { close(); }

void PubSub::close() {
  if (stream_ && stream_->is_open()) stream_->close();
}

asio::awaitable<RResult<PubSub>> PubSub::open(ConnectionInfo info, std::optional<Endpoint> at) {
  const bool sharded = info.cluster.has_value();
  if (at) {
    auto connecting = connect_to(*at, Login{info.username, info.password, 0, info.tls.get()});
    auto r = co_await std::move(connecting);
    if (!r) co_return std::move(r).failure();
    co_return PubSub(std::move(r->first), *at, sharded);
  }
  auto opening = open_stream(info, std::nullopt);
  auto sock = co_await std::move(opening);
  if (!sock) co_return std::move(sock).failure();
  PubSub ps(std::move(*sock), Endpoint{info.host, info.port}, sharded);
  // Without an explicit endpoint, the address comes from the connection info and replaces the one
  // derived from the host and port.
  ps.address_ = info.address();
  co_return std::move(ps);
}

std::string PubSub::subscribe_command(const std::string& channel) const {
  return Command(sharded_ ? "SSUBSCRIBE" : "SUBSCRIBE").arg(channel).encoded();
}

std::string PubSub::unsubscribe_command(const std::string& channel) const {
  return Command(sharded_ ? "SUNSUBSCRIBE" : "UNSUBSCRIBE").arg(channel).encoded();
}

asio::awaitable<bool> PubSub::write(std::string bytes) {
  if (!is_open()) co_return false;
  // The buffer points into `bytes`, which stays alive in the coroutine frame until the write
  // completes.
  auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), tuple_awaitable);
  if (ec) {
    close();
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::optional<PubSubEvent>> PubSub::next() {
  using Kind = PubSubEvent::Kind;
  const std::string_view message = sharded_ ? "smessage" : "message";
  const std::string_view subscribed = sharded_ ? "ssubscribe" : "subscribe";
  const std::string_view unsubscribed = sharded_ ? "sunsubscribe" : "unsubscribe";
  for (;;) {
    auto reply = co_await read_reply();
    if (!reply) co_return std::nullopt;
    // An error reply carries no channel; its text goes in the body.
    if (reply->is_error()) co_return PubSubEvent{Kind::Refused, {}, std::move(reply->str)};
    if (is_kind(*reply, message, 3) && reply->elements[2].is_string()) {
      co_return PubSubEvent{Kind::Message, std::move(reply->elements[1].str), std::move(reply->elements[2].str)};
    }
    // The third element of the reply is not inspected.
    if (is_kind(*reply, subscribed, 3)) co_return PubSubEvent{Kind::Subscribed, std::move(reply->elements[1].str), {}};
    if (is_kind(*reply, unsubscribed, 3)) {
      co_return PubSubEvent{Kind::Unsubscribed, std::move(reply->elements[1].str), {}};
    }
    // Anything else (a pong, a pattern message) is no one's here.
  }
}

asio::awaitable<std::optional<Reply>> PubSub::read_reply() {
  for (;;) {
    Reply reply;
    std::string perr;
    // Replies already buffered are parsed before reading again, since one read can bring several
    // replies.
    auto st = parser_->next(reply, perr);
    if (st == RespParser::Status::Reply) co_return std::move(reply);
    if (st == RespParser::Status::Error || !stream_->is_open()) {
      close();
      co_return std::nullopt;
    }
    auto buf = parser_->prepare(16 * 1024);
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) {
      close();
      co_return std::nullopt;
    }
    parser_->commit(n);
  }
}

}  // namespace tovik::redis
