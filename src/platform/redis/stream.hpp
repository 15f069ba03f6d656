// The byte stream under one connection: a TCP socket, or TLS over one.
// Readers and writers use the same operations either way.
#pragma once

#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace tovik::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsSocket = asio::ssl::stream<tcp::socket>;

class Stream {
 public:
  using executor_type = tcp::socket::executor_type;

  // Not connected yet: a placeholder until a session starts.
  explicit Stream(const executor_type& ex) : v_(std::in_place_type<tcp::socket>, ex) {}
  explicit Stream(tcp::socket s) : v_(std::move(s)) {}
  explicit Stream(TlsSocket s) : v_(std::move(s)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;

  executor_type get_executor() { return lowest().get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return std::visit([&](auto& s) { return s.async_read_some(buffers, std::forward<Token>(token)); }, v_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return std::visit([&](auto& s) { return s.async_write_some(buffers, std::forward<Token>(token)); }, v_);
  }

  tcp::socket& lowest() {
    if (auto* s = std::get_if<tcp::socket>(&v_)) return *s;
    return std::get<TlsSocket>(v_).next_layer();
  }
  bool is_open() const {
    if (auto* s = std::get_if<tcp::socket>(&v_)) return s->is_open();
    return std::get<TlsSocket>(v_).next_layer().is_open();
  }
  bool is_tls() const { return std::holds_alternative<TlsSocket>(v_); }

  // Without a TLS close_notify: a connection is only ever given up, and the
  // server treats both ends alike.
  void close() {
    boost::system::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

 private:
  std::variant<tcp::socket, TlsSocket> v_;
};

}  // namespace tovik::redis
