#include "platform/redis/socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/redis/cluster_map.hpp"
#include "platform/redis/resp_parser.hpp"
#include "platform/redis/sentinel.hpp"
#include "platform/redis/tls.hpp"

namespace tovik::redis {
namespace {

using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A server that vanished without closing (power loss, a dropped NAT entry, a
// cable) leaves an idle socket open for ever and a socket with unsent data
// retransmitting for a quarter of an hour. Probes after 15 s of silence and
// a 30 s limit on unacknowledged data end such a connection within about
// half a minute, which then fails or reconnects like any other loss.
void enable_keepalive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle_s = 15, interval_s = 5, probes = 3;
  const unsigned user_timeout_ms = 30000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// Server name indication and the name or address the certificate must carry.
// The checks are OpenSSL's own, so that a refusal says which one failed.
void prepare_tls(TlsSocket& s, const Endpoint& at, TlsVerify verify) {
  SSL* ssl = s.native_handle();
  boost::system::error_code not_ip;
  asio::ip::make_address(at.host, not_ip);
  if (not_ip) SSL_set_tlsext_host_name(ssl, at.host.c_str());
  if (verify != TlsVerify::Full) return;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (not_ip) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, at.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, at.host.c_str());
  }
}

// OpenSSL calls a client's certificate callback only when the server asks
// for a certificate.
int note_certificate_request(SSL* ssl, void* unanswered) {
  if (SSL_get_certificate(ssl) == nullptr) *static_cast<bool*>(unanswered) = true;
  return 1;
}

constexpr std::string_view kNeedsClientCertificate =
    "the server closed the TLS handshake; it may require a client certificate";

asio::awaitable<RResult<Stream>> start_tls(tcp::socket socket, const Endpoint& at, const TlsContext& tls) {
  TlsSocket s(std::move(socket), tls.native());
  prepare_tls(s, at, tls.verify());
  if (tls.verify() == TlsVerify::None && tls.first_unchecked_use()) {
    TOVIK_LOG(log::Level::Warn, log::kCoreTarget,
              "tovik TLS certificate checking is off (tls_verify is \"none\"): {} is not authenticated",
              at.address());
  }
  // A server that requires a client certificate refuses one that offers
  // none with an alert, but often resets the connection at once and the
  // alert is lost: only "connection reset" would be left to tell why.
  bool unanswered = false;
  SSL_set_cert_cb(s.native_handle(), note_certificate_request, &unanswered);
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  SSL_set_cert_cb(s.native_handle(), nullptr, nullptr);
  if (ec) {
    const long verified = SSL_get_verify_result(s.native_handle());
    const std::string why = verified != X509_V_OK
                                ? fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified))
                            : unanswered ? std::string(kNeedsClientCertificate)
                                         : ec.message();
    co_return fail(Error::io(fmt::format("TLS handshake with {} failed: {}", at.address(), why)));
  }
  const bool checked_later = unanswered && SSL_version(s.native_handle()) >= TLS1_3_VERSION;
  Stream stream(std::move(s));
  // With TLS 1.3 the client is done before the server has checked it: the
  // refusal only comes with the first read. One PING settles it here, where
  // the cause is known, and only for a request left unanswered. Any reply
  // (NOAUTH included) means the server took the connection.
  if (checked_later) {
    auto probing = roundtrip(stream, "*1\r\n$4\r\nPING\r\n", 1, at.address());
    auto probed = co_await std::move(probing);
    if (!probed && probed.error().is_io()) {
      co_return fail(Error::io(fmt::format("TLS handshake with {} failed: {}", at.address(), kNeedsClientCertificate)));
    }
    if (!probed) co_return std::move(probed).failure();
  }
  co_return stream;
}

}  // namespace

asio::awaitable<RResult<Replies>> roundtrip(Stream& stream, std::string bytes, std::size_t count,
                                            std::string address) {
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
  if (wec) co_return fail(Error::io(fmt::format("connection to {} lost: {}", address, wec.message())));
  RespParser parser;
  Replies replies;
  while (replies.size() < count) {
    Reply reply;
    std::string perr;
    auto st = parser.next(reply, perr);
    if (st == RespParser::Status::Error) co_return fail(Error::protocol(perr));
    if (st == RespParser::Status::Reply) {
      replies.push_back(std::move(reply));
      continue;
    }
    auto buf = parser.prepare(4096);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) co_return fail(Error::io(fmt::format("connection to {} lost: {}", address, ec.message())));
    parser.commit(n);
  }
  co_return replies;
}

asio::awaitable<RResult<std::pair<Stream, Replies>>> connect_to(Endpoint at, Login login,
                                                                std::vector<Command> extra) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(at.host, std::to_string(at.port), tuple_awaitable);
  if (rec) {
    co_return fail(Error::io(fmt::format("could not resolve {}: {}", at.host, rec.message())));
  }
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  if (cec) {
    co_return fail(Error::io(fmt::format("connection to {} failed: {}", at.address(), cec.message())));
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  enable_keepalive(socket);

  std::optional<Stream> stream;
  if (login.tls) {
    auto securing = start_tls(std::move(socket), at, *login.tls);
    auto secured = co_await std::move(securing);
    if (!secured) co_return std::move(secured).failure();
    stream.emplace(std::move(*secured));
  } else {
    stream.emplace(std::move(socket));
  }

  std::string hello;
  std::size_t setup = 0;
  if (login.password) {
    Command auth("AUTH");
    if (login.username) auth.arg(*login.username);
    auth.arg(*login.password);
    auth.encode_to(hello);
    ++setup;
  }
  if (login.db != 0) {
    Command("SELECT").arg(login.db).encode_to(hello);
    ++setup;
  }
  for (const auto& cmd : extra) cmd.encode_to(hello);
  if (hello.empty()) co_return std::pair{std::move(*stream), Replies{}};

  auto exchanging = roundtrip(*stream, std::move(hello), setup + extra.size(), at.address());
  auto replies = co_await std::move(exchanging);
  if (!replies) co_return std::move(replies).failure();
  for (std::size_t i = 0; i < setup; ++i) {
    if ((*replies)[i].is_error()) co_return fail(Error::server((*replies)[i].str));
  }
  replies->erase(replies->begin(), replies->begin() + static_cast<std::ptrdiff_t>(setup));
  co_return std::pair{std::move(*stream), std::move(*replies)};
}

namespace {

// Awaitables are made apart from the co_await, never from temporaries inside
// it: g++ 12 mishandles the destruction of such temporaries in coroutines.
asio::awaitable<RResult<Stream>> dial(const ConnectionInfo& info) {
  if (info.sentinel) {
    auto finding = open_primary(info);
    co_return co_await std::move(finding);
  }
  if (info.cluster) {
    auto finding = open_slot_owner(info);
    co_return co_await std::move(finding);
  }
  Endpoint at{info.host, info.port};
  Login login{info.username, info.password, info.db, info.tls.get()};
  auto connecting = connect_to(std::move(at), std::move(login));
  auto r = co_await std::move(connecting);
  if (!r) co_return std::move(r).failure();
  co_return std::move(r->first);
}

}  // namespace

asio::awaitable<RResult<Stream>> open_stream(const ConnectionInfo& info, std::optional<Millis> timeout) {
  if (!timeout) {
    auto dialing = dial(info);
    co_return co_await std::move(dialing);
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
  auto dialing = dial(info);
  auto expiring = timer.async_wait(use_awaitable);
  auto raced = co_await (std::move(dialing) || std::move(expiring));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return fail(Error::io(
      fmt::format("connection to {} timed out after {} ms", info.address(), timeout->count())));
}

}  // namespace tovik::redis
