// TLS for connections to Redis: the settings a user gives and the client
// context built once from them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tovik::redis {

enum class TlsVerify {
  Full,  // the chain up to a trusted CA, and the host name or IP address
  Ca,    // the chain only: for servers reached under a name their certificate lacks
  None,  // nothing: encrypted, but the server is not authenticated
};

struct TlsSettings {
  // PEM files. Without a CA file the system's trust store is used.
  std::optional<std::string> ca_file;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<TlsVerify> verify;

  bool any() const { return ca_file || cert_file || key_file || verify; }
};

// Loaded once and shared by every connection of a client: the files are read
// when the client is built, so a missing or unreadable one is a
// configuration error rather than a failure of every later connect.
class TlsContext {
 public:
  // The error text names the setting and the file, never the file's contents.
  static Result<std::shared_ptr<TlsContext>, std::string> load(const TlsSettings& settings);
  ~TlsContext();

  boost::asio::ssl::context& native() const { return *ctx_; }
  TlsVerify verify() const { return verify_; }
  // True the first time only: checking that is off is said once, not per
  // connection.
  bool first_unchecked_use() const { return !warned_.exchange(true, std::memory_order_relaxed); }

 private:
  TlsContext(std::unique_ptr<boost::asio::ssl::context> ctx, TlsVerify verify);
  std::unique_ptr<boost::asio::ssl::context> ctx_;
  TlsVerify verify_;
  mutable std::atomic<bool> warned_{false};
};

// "full", "ca" or "none".
std::optional<TlsVerify> tls_verify_from(std::string_view name);

}  // namespace tovik::redis
