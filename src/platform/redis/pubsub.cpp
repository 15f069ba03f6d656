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
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool is_kind(const Reply& r, std::string_view kind, std::size_t size) {
  return r.is_array() && r.elements.size() == size && r.elements[0].is_string() &&
         r.elements[0].str == kind;
}
}  // namespace

PubSub::PubSub(Stream stream, std::string channel)
    : stream_(std::make_unique<Stream>(std::move(stream))),
      parser_(std::make_unique<RespParser>()),
      channel_(std::move(channel)) {}

PubSub::~PubSub() { close(); }

void PubSub::close() {
  if (stream_ && stream_->is_open()) stream_->close();
}

asio::awaitable<RResult<PubSub>> PubSub::subscribe(ConnectionInfo info, std::string channel) {
  auto opening = open_stream(info, std::nullopt);
  auto sock = co_await std::move(opening);
  // The slot map a seed gave may be a moment behind a migration; the node
  // asked says where the slot went.
  for (int hop = 0; hop < 3 && sock; ++hop) {
    PubSub ps(std::move(*sock), channel);
    ps.address_ = info.address();
    ps.sharded_ = info.cluster.has_value();
    auto confirming = ps.confirm_subscription();
    auto confirmed = co_await std::move(confirming);
    if (confirmed) co_return std::move(ps);
    ps.close();
    std::optional<Redirect> moved;
    if (ps.sharded_ && confirmed.error().kind == Error::Kind::Server) {
      moved = redirect_of(confirmed.error().text, Endpoint{info.host, info.port});
    }
    if (!moved || moved->kind != Redirect::Kind::Moved) co_return std::move(confirmed).failure();
    auto connecting = connect_to(moved->to, Login{info.username, info.password, 0, info.tls.get()});
    auto r = co_await std::move(connecting);
    if (!r) co_return std::move(r).failure();
    sock = std::move(r->first);
  }
  if (!sock) co_return std::move(sock).failure();
  co_return fail(Error::io(fmt::format("could not subscribe on {}: the slot kept moving", info.address())));
}

asio::awaitable<RResult<Unit>> PubSub::resubscribe(std::string channel) {
  channel_ = std::move(channel);
  auto confirming = confirm_subscription();
  co_return co_await std::move(confirming);
}

asio::awaitable<RResult<Unit>> PubSub::confirm_subscription() {
  if (!is_open()) co_return fail(Error::io(fmt::format("connection to {} lost", address_)));
  auto bytes = Command(sharded_ ? "SSUBSCRIBE" : "SUBSCRIBE").arg(channel_).encoded();
  auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), tuple_awaitable);
  if (ec) {
    close();
    co_return fail(Error::io(fmt::format("connection to {} lost: {}", address_, ec.message())));
  }
  for (;;) {
    auto reply = co_await read_reply();
    if (!reply) co_return fail(Error::io(fmt::format("connection to {} lost while subscribing", address_)));
    if (reply->is_error()) {
      // A redirect: the slot moved, and this node is no place for the
      // queue's subscriptions any more.
      if (sharded_ && redirect_of(reply->str, Endpoint{})) close();
      co_return fail(Error::server(reply->str));
    }
    // Messages and confirmations of a channel this connection served before
    // all come ahead of this one, and are dropped.
    if (is_kind(*reply, sharded_ ? "ssubscribe" : "subscribe", 3) && reply->elements[1].is_string() && reply->elements[1].str == channel_) {
      co_return Unit{};
    }
  }
}

asio::awaitable<bool> PubSub::unsubscribe() {
  if (!is_open()) co_return false;
  auto bytes = Command(sharded_ ? "SUNSUBSCRIBE" : "UNSUBSCRIBE").arg(channel_).encoded();
  auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), tuple_awaitable);
  if (ec) {
    close();
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::optional<std::string>> PubSub::next() {
  for (;;) {
    auto reply = co_await read_reply();
    if (!reply) co_return std::nullopt;
    if (is_kind(*reply, sharded_ ? "smessage" : "message", 3) && reply->elements[1].is_string() &&
        reply->elements[1].str == channel_ && reply->elements[2].is_string()) {
      co_return std::move(reply->elements[2].str);
    }
    // Unasked: the slot moved to another node, which the next subscription
    // will find.
    if (sharded_ && is_kind(*reply, "sunsubscribe", 3) && reply->elements[1].is_string() &&
        reply->elements[1].str == channel_) {
      close();
      co_return std::nullopt;
    }
  }
}

asio::awaitable<std::optional<Reply>> PubSub::read_reply() {
  for (;;) {
    Reply reply;
    std::string perr;
    auto st = parser_->next(reply, perr);
    if (st == RespParser::Status::Reply) co_return std::move(reply);
    if (st == RespParser::Status::Error || !stream_->is_open()) {
      close();
      co_return std::nullopt;
    }
    auto buf = parser_->prepare(16 * 1024);
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) {
      // A cancelled read leaves the connection as it was; anything else ends it.
      if (ec != asio::error::operation_aborted) close();
      co_return std::nullopt;
    }
    parser_->commit(n);
  }
}

}  // namespace tovik::redis
