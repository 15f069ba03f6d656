/*
 * Builds the client TLS context from the settings once and reports the first problem as text
 * naming the setting and file. A client certificate and key must come together. Unless
 * verification is None, the peer is verified against the CA file or, without one, the system
 * store. Full and Ca set up the same trust here, and the chosen mode is kept in the context for
 * verify() to return.
 */
#include "platform/redis/tls.hpp"

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

namespace tovik::redis {
namespace ssl = boost::asio::ssl;

namespace {

std::string load_error(std::string_view setting, const std::string& path, const boost::system::error_code& ec) {
  return fmt::format("{}: cannot load \"{}\": {}", setting, path, ec.message());
}

}  // namespace

std::optional<TlsVerify> tls_verify_from(std::string_view name) {
  // Names match exactly and are case-sensitive; anything else yields nullopt.
  if (name == "full") return TlsVerify::Full;
  if (name == "ca") return TlsVerify::Ca;
  if (name == "none") return TlsVerify::None;
  return std::nullopt;
}

TlsContext::TlsContext(std::unique_ptr<ssl::context> ctx, TlsVerify verify)
    : ctx_(std::move(ctx)), verify_(verify) {}

TlsContext::~TlsContext() = default;

Result<std::shared_ptr<TlsContext>, std::string> TlsContext::load(const TlsSettings& s) {
  // Either both or neither; this also ensures key_file is set whenever cert_file is, further down.
  if (s.cert_file.has_value() != s.key_file.has_value()) {
    return fail(std::string(s.cert_file ? "tls_cert_file needs tls_key_file (the client certificate's key)"
                                        : "tls_key_file needs tls_cert_file (the client certificate)"));
  }
  // Verification defaults to Full when the settings leave it unset.
  const auto verify = s.verify.value_or(TlsVerify::Full);
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // Disabling SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (verify == TlsVerify::None) {
    // With None, no CA file or system store is loaded at all.
    ctx->set_verify_mode(ssl::verify_none, ec);
  } else {
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (s.ca_file) {
      ctx->load_verify_file(*s.ca_file, ec);
      if (ec) return fail(load_error("tls_ca_file", *s.ca_file, ec));
    } else {
      ctx->set_default_verify_paths(ec);
      if (ec) return fail(fmt::format("cannot load the system's trusted certificates: {}", ec.message()));
    }
  }
  if (s.cert_file) {
    ctx->use_certificate_chain_file(*s.cert_file, ec);
    if (ec) return fail(load_error("tls_cert_file", *s.cert_file, ec));
    ctx->use_private_key_file(*s.key_file, ssl::context::pem, ec);
    // OpenSSL also checks here that the key is the certificate's.
    if (ec) return fail(load_error("tls_key_file", *s.key_file, ec));
  }
  // The constructor is private, so std::make_shared cannot reach it and plain new is used.
  return std::shared_ptr<TlsContext>(new TlsContext(std::move(ctx), verify));
}

}  // namespace tovik::redis
