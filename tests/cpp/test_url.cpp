#include "platform/redis/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovik::redis {
namespace {

struct GoodUrl {
  const char* url;
  std::string host;
  std::uint16_t port;
  std::int64_t db;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string display;
  std::string address;
};

void PrintTo(const GoodUrl& c, std::ostream* os) { *os << c.url; }

const std::optional<std::string> none;

class ParseGoodUrl : public ::testing::TestWithParam<GoodUrl> {};

TEST_P(ParseGoodUrl, Fields) {
  const auto& c = GetParam();
  auto r = parse_url(c.url);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->host, c.host);
  EXPECT_EQ(r->port, c.port);
  EXPECT_EQ(r->db, c.db);
  EXPECT_EQ(r->username, c.username);
  EXPECT_EQ(r->password, c.password);
  EXPECT_EQ(r->display(), c.display);
  EXPECT_EQ(r->address(), c.address);
}

// display() goes into logs and reprs: it must read back as the same server
// and user, and it must have dropped the password.
TEST_P(ParseGoodUrl, DisplayRoundTripsWithoutThePassword) {
  auto r = parse_url(GetParam().url);
  ASSERT_TRUE(r.ok());
  if (r->password) {
    EXPECT_EQ(r->display().find(*r->password), std::string::npos);
  }
  auto again = parse_url(r->display());
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->host, r->host);
  EXPECT_EQ(again->port, r->port);
  EXPECT_EQ(again->db, r->db);
  EXPECT_EQ(again->username, r->username);
  EXPECT_EQ(again->password, none);
}

INSTANTIATE_TEST_SUITE_P(
    Url, ParseGoodUrl,
    ::testing::Values(
        GoodUrl{"redis://localhost", "localhost", 6379, 0, none, none, "redis://localhost:6379/0",
                "localhost:6379"},
        GoodUrl{"redis://cache.example.com:6380/2", "cache.example.com", 6380, 2, none, none,
                "redis://cache.example.com:6380/2", "cache.example.com:6380"},
        GoodUrl{"REDIS://my_host-1:1/15", "my_host-1", 1, 15, none, none, "redis://my_host-1:1/15",
                "my_host-1:1"},
        GoodUrl{"redis://", "127.0.0.1", 6379, 0, none, none, "redis://127.0.0.1:6379/0",
                "127.0.0.1:6379"},
        GoodUrl{"redis:///3", "127.0.0.1", 6379, 3, none, none, "redis://127.0.0.1:6379/3",
                "127.0.0.1:6379"},
        GoodUrl{"redis://:6390", "127.0.0.1", 6390, 0, none, none, "redis://127.0.0.1:6390/0",
                "127.0.0.1:6390"},
        GoodUrl{"redis://host/", "host", 6379, 0, none, none, "redis://host:6379/0", "host:6379"},
        GoodUrl{"redis://host:65535/007", "host", 65535, 7, none, none, "redis://host:65535/7",
                "host:65535"},
        GoodUrl{"redis://:s3cret@host", "host", 6379, 0, none, "s3cret", "redis://host:6379/0",
                "host:6379"},
        GoodUrl{"redis://alice:s3cret@10.0.0.5:7000/5", "10.0.0.5", 7000, 5, "alice", "s3cret",
                "redis://alice@10.0.0.5:7000/5", "10.0.0.5:7000"},
        GoodUrl{"redis://alice@host", "host", 6379, 0, "alice", none, "redis://alice@host:6379/0",
                "host:6379"},
        GoodUrl{"redis://:@host", "host", 6379, 0, none, none, "redis://host:6379/0", "host:6379"},
        GoodUrl{"redis://al%40ice:p%3Ass%2F%25@host", "host", 6379, 0, "al@ice", "p:ss/%",
                "redis://al%40ice@host:6379/0", "host:6379"},
        // Unencoded '/', '?', '#', '@' and ':' in a password: the user
        // information runs to the last '@'.
        GoodUrl{"redis://bob:pa/ss?w@r:d#x@host:6381/1", "host", 6381, 1, "bob", "pa/ss?w@r:d#x",
                "redis://bob@host:6381/1", "host:6381"},
        GoodUrl{"redis://[::1]:6380/1", "::1", 6380, 1, none, none, "redis://[::1]:6380/1",
                "[::1]:6380"},
        GoodUrl{"redis://u:p@[2001:db8::7]", "2001:db8::7", 6379, 0, "u", "p",
                "redis://u@[2001:db8::7]:6379/0", "[2001:db8::7]:6379"},
        GoodUrl{"rediss://alice:pw@cache.example.com:6380/1?ssl_ca_certs=%2Fetc%2Fca.pem", "cache.example.com",
                6380, 1, "alice", "pw", "rediss://alice@cache.example.com:6380/1", "cache.example.com:6380"},
        // The credentials are the primary's; the name and the database follow
        // the sentinels' addresses.
        GoodUrl{"redis+sentinel://:pw@10.0.0.1:26380,10.0.0.2/mymaster/2", "127.0.0.1", 6379, 2, none, "pw",
                "redis+sentinel://10.0.0.1:26380,10.0.0.2:26379/mymaster/2", "primary mymaster"}));

TEST(ParseUrl, SentinelAddressesInOrderWithTheirDefaultPort) {
  auto r = parse_url("redis+sentinel://a.example:1,[::1],b/primary-1");
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_TRUE(r->sentinel);
  EXPECT_EQ(r->sentinel->service, "primary-1");
  const std::vector<Endpoint> want{{"a.example", 1}, {"::1", 26379}, {"b", 26379}};
  EXPECT_EQ(r->sentinel->nodes, want);
  EXPECT_FALSE(r->use_tls);
}

struct TlsQuery {
  const char* query;
  std::optional<TlsVerify> verify;
};

TEST(ParseUrl, TlsQueryParametersAsRedisPyNamesThem) {
  const TlsQuery cases[] = {
      {"", std::nullopt},
      {"?ssl_cert_reqs=required", TlsVerify::Full},
      {"?ssl_cert_reqs=optional&ssl_check_hostname=true", TlsVerify::Full},
      {"?ssl_check_hostname=false", TlsVerify::Ca},
      {"?ssl_cert_reqs=none", TlsVerify::None},
      {"?ssl_cert_reqs=NONE&ssl_check_hostname=false", TlsVerify::None},
  };
  for (const auto& c : cases) {
    auto r = parse_url(std::string("rediss://h") + c.query);
    ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().text;
    EXPECT_TRUE(r->use_tls);
    EXPECT_EQ(r->url_tls.verify, c.verify) << c.query;
  }
  auto files = parse_url("rediss://h:1/0?ssl_ca_certs=ca.pem&ssl_certfile=%2Fc%20d.pem&ssl_keyfile=k.pem");
  ASSERT_TRUE(files.ok()) << files.error().text;
  EXPECT_EQ(files->url_tls.ca_file, "ca.pem");
  EXPECT_EQ(files->url_tls.cert_file, "/c d.pem");
  EXPECT_EQ(files->url_tls.key_file, "k.pem");
  // Kept on a plain URL too, for the settings check to refuse by name.
  auto plain = parse_url("redis://h?ssl_ca_certs=ca.pem");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->use_tls);
  EXPECT_TRUE(plain->url_tls.any());
}

struct BadUrl {
  const char* url;
  const char* error_has;
};

void PrintTo(const BadUrl& c, std::ostream* os) { *os << c.url; }

class ParseBadUrl : public ::testing::TestWithParam<BadUrl> {};

TEST_P(ParseBadUrl, IsAUrlError) {
  const auto& c = GetParam();
  auto r = parse_url(c.url);
  ASSERT_FALSE(r.ok()) << c.url;
  EXPECT_EQ(r.error().kind, Error::Kind::Url);
  EXPECT_EQ(r.error().text.rfind("invalid redis URL: ", 0), 0u) << r.error().text;
  EXPECT_NE(r.error().text.find(c.error_has), std::string::npos) << r.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Url, ParseBadUrl,
    ::testing::Values(
        BadUrl{"redis-sentinel://host/m", "unsupported scheme \"redis-sentinel\""},
        BadUrl{"redis+sentinel://h1,h2", "needs the primary's name"},
        BadUrl{"redis+sentinel://h1:0/m", "invalid port \"0\""},
        BadUrl{"redis+sentinel://h1/m/x", "invalid database"},
        BadUrl{"rediss://h?ssl_cert_reqs=maybe", "ssl_cert_reqs must be"},
        BadUrl{"rediss://h?ssl_check_hostname=yesplease", "ssl_check_hostname must be"},
        BadUrl{"rediss://h?ssl_cert_reqs=none&ssl_check_hostname=true", "needs ssl_cert_reqs=required"},
        BadUrl{"rediss://h?ssl_ca_certs", "query parameter \"ssl_ca_certs\" needs a value"},
        BadUrl{"http://host", "unsupported scheme \"http\""},
        BadUrl{"unix:///tmp/redis.sock", "unsupported scheme \"unix\""},
        BadUrl{"", "expected redis://"},
        BadUrl{"localhost:6379", "expected redis://"},
        BadUrl{"redis:/host", "expected redis://"},
        BadUrl{"://host", "scheme"},
        BadUrl{"redis://host:0", "invalid port \"0\""},
        BadUrl{"redis://host:65536", "invalid port \"65536\""},
        BadUrl{"redis://host:99999999999", "invalid port"},
        BadUrl{"redis://host:", "invalid port"},
        BadUrl{"redis://host:-1", "invalid port \"-1\""},
        BadUrl{"redis://host:+80", "invalid port"},
        BadUrl{"redis://host:abc", "invalid port (expected"},
        BadUrl{"redis://host/x", "invalid database"},
        BadUrl{"redis://host/-1", "invalid database \"-1\""},
        BadUrl{"redis://host/1/2", "invalid database"},
        BadUrl{"redis://host/99999999999999999999", "invalid database"},
        BadUrl{"redis://host?db=2", "unsupported query parameter \"db\""},
        BadUrl{"rediss://host/0?ssl=true", "unsupported query parameter \"ssl\""},
        BadUrl{"redis://host#top", "fragment"},
        BadUrl{"redis://::1:6379", "IPv6 addresses go in brackets"},
        BadUrl{"redis://[::1", "unterminated IPv6"},
        BadUrl{"redis://[::1]6379", "after the IPv6 address"},
        BadUrl{"redis://[localhost]", "invalid IPv6"},
        BadUrl{"redis://[]", "invalid IPv6"},
        BadUrl{"redis://ho st", "invalid host"},
        BadUrl{"redis://h%41st", "invalid host"},
        BadUrl{"redis://u%4@host", "percent-escape in the user name"},
        BadUrl{"redis://:p%zz@host", "percent-escape in the password"},
        BadUrl{"redis://:p%4@host", "percent-escape in the password"}));

// Neither a good URL's display() nor a bad URL's error text may carry the
// password or any other part of the user information, wherever the mistake
// sits and even when the URL does not split where its author meant.
TEST(ParseUrl, NeverRevealsUserInformation) {
  const std::string user = "opsUserQ", secret = "hunter2Zq";
  const std::string urls[] = {
      "rediss://opsUserQ:hunter2Zq@host",
      "opsUserQ:hunter2Zq@host",
      "redis://opsUserQ:hunter2Zq@host:99999",
      "redis://opsUserQ:hunter2Zq@host:port",
      "redis://opsUserQ:hunter2Zq@ho st/0",
      "redis://opsUserQ:hunter2Zq@host/db",
      "redis://opsUserQ:hunter2Zq@host?opt=1",
      "redis://opsUserQ:hunter2Zq@[::1",
      "redis://opsUserQ:hunter2Zq%zz@host",
      "redis://opsUserQ%zz:hunter2Zq@host",
      // A forgotten '@' leaves the user information where host and port go.
      "redis://opsUserQ:hunter2Zq",
      "redis://opsUserQ:hunter2Zq/0",
      "redis://:hunter2Zq",
      "redis:// opsUserQ:hunter2Zq",
      "redis://opsUserQ:hunter2Zq:x@",
      "redis://opsUserQ:hunter2Zq@host:6379",
      "redis+sentinel://opsUserQ:hunter2Zq@h1,h2",
      "redis+sentinel://opsUserQ:hunter2Zq@h1,h2/m",
      "rediss://opsUserQ:hunter2Zq@host?ssl_cert_reqs=hunter2Zq",
  };
  for (const auto& url : urls) {
    auto r = parse_url(url);
    const std::string shown = r.ok() ? r->display() : r.error().text;
    EXPECT_EQ(shown.find(secret), std::string::npos) << url << " -> " << shown;
    if (!r.ok()) {
      EXPECT_EQ(shown.find(user), std::string::npos) << url << " -> " << shown;
    }
  }
}

}  // namespace
}  // namespace tovik::redis
