/*
 * Checks the cluster helpers: hashing keys to slots with hash tags, turning error replies into
 * redirects, and reading seed lists from cluster URLs.
 */
#include <gtest/gtest.h>

#include "platform/redis/cluster_map.hpp"
#include "platform/redis/slot.hpp"
#include "platform/redis/url.hpp"

namespace tovik::redis {
namespace {

TEST(KeySlot, MatchesTheClusterSpecification) {
  // CRC16/XMODEM of "123456789" is 0x31C3.
  EXPECT_EQ(key_slot("123456789"), 0x31C3 % kSlotCount);
  // These keys hash in full, as they have no braces; the empty key falls in slot 0.
  EXPECT_EQ(key_slot("foo"), 12182);
  EXPECT_EQ(key_slot(""), 0);
  // The hash tag alone decides; an empty tag does not count.
  EXPECT_EQ(key_slot("{user1000}.following"), key_slot("{user1000}.followers"));
  // Only the text inside the first brace pair counts, so a prefixed queue key lands in the same
  // slot as its bare tag.
  EXPECT_EQ(key_slot("tovik:{emails}:queues:high"), key_slot("emails"));
  EXPECT_EQ(key_slot("foo{}{bar}"), key_slot("foo{}{bar}"));
  // An empty first tag makes the whole key hash, including the later {bar}, so it differs from bar
  // alone.
  EXPECT_NE(key_slot("foo{}{bar}"), key_slot("bar"));
  // The tag runs from the first opening brace to the first closing one after it, so here it is
  // {bar with the inner brace kept.
  EXPECT_EQ(key_slot("foo{{bar}}zap"), key_slot("{bar"));
  EXPECT_EQ(key_slot("foo{bar}{zap}"), key_slot("bar"));
}

// One error text, the redirect kind expected or nullopt for none, and the target expected for
// MOVED and ASK.
struct RedirectCase {
  const char* error;
  std::optional<Redirect::Kind> kind;
  Endpoint to;
};

class RedirectOf : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectOf, Parses) {
  const auto& c = GetParam();
  // The second argument is the node that answered, used when the reply gives an empty host.
  auto r = redirect_of(c.error, Endpoint{"10.0.0.9", 7000});
  ASSERT_EQ(r.has_value(), c.kind.has_value());
  if (!r) return;
  EXPECT_EQ(r->kind, *c.kind);
  // Wait redirects carry no target, so theirs is not compared.
  if (r->kind != Redirect::Kind::Wait) EXPECT_EQ(r->to, c.to);
}

// Port 0, a missing address, a port above 65535 and errors that are not redirects all give none.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectOf,
    ::testing::Values(RedirectCase{"MOVED 3999 127.0.0.1:6381", Redirect::Kind::Moved, {"127.0.0.1", 6381}},
                      RedirectCase{"ASK 3999 10.1.2.3:7002", Redirect::Kind::Ask, {"10.1.2.3", 7002}},
                      // An empty host is the node that answered.
                      RedirectCase{"MOVED 12 :7005", Redirect::Kind::Moved, {"10.0.0.9", 7005}},
                      RedirectCase{"MOVED 12 [::1]:7005", Redirect::Kind::Moved, {"::1", 7005}},
                      RedirectCase{"MOVED 12 redis-3.internal:6379", Redirect::Kind::Moved, {"redis-3.internal", 6379}},
                      RedirectCase{"TRYAGAIN Multiple keys request during rehashing of slot", Redirect::Kind::Wait, {}},
                      RedirectCase{"CLUSTERDOWN The cluster is down", Redirect::Kind::Wait, {}},
                      RedirectCase{"MOVED 12 127.0.0.1:0", std::nullopt, {}},
                      RedirectCase{"MOVED 12", std::nullopt, {}},
                      RedirectCase{"MOVED 12 127.0.0.1:99999", std::nullopt, {}},
                      RedirectCase{"CROSSSLOT Keys in request don't hash to the same slot", std::nullopt, {}},
                      RedirectCase{"ERR unknown command", std::nullopt, {}}));

// Seeds without a port get 6379, and the display drops the password and adds default ports and
// database 0.
TEST(ClusterUrl, SeedsAndDisplay) {
  auto r = parse_url("redis+cluster://user:pw@10.0.0.1:7000,10.0.0.2,[::1]:7002");
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_TRUE(r->cluster.has_value());
  EXPECT_EQ(r->cluster->seeds,
            (std::vector<Endpoint>{{"10.0.0.1", 7000}, {"10.0.0.2", 6379}, {"::1", 7002}}));
  EXPECT_EQ(r->display(), "redis+cluster://user@10.0.0.1:7000,10.0.0.2:6379,[::1]:7002/0");
  EXPECT_FALSE(r->use_tls);
  auto tls = parse_url("rediss+cluster://10.0.0.1:7000");
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->use_tls && tls->cluster.has_value());
  auto plain = parse_url("redis://10.0.0.1:7000");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->cluster.has_value());
  EXPECT_FALSE(parse_url("redis+cluster://10.0.0.1:70000").ok());
}

}  // namespace
}  // namespace tovik::redis
