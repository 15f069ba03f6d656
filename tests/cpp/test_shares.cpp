// Weighted lane shares: smooth weighted round-robin over state that persists
// across calls, so that small budgets still add up to the weights.
#include <gtest/gtest.h>

#include <numeric>

#include "queue/queue.hpp"

namespace tovik::queue {
namespace {

Queue two_lanes(std::vector<std::int64_t> weights) {
  return Queue("q", {"a", "b"}, std::move(weights));
}

TEST(Shares, FourPicksFollowTheWeightsAndReturnToZero) {
  auto q = two_lanes({3, 1});
  EXPECT_EQ(q.shares({3, 1}, 4), (std::vector<std::int64_t>{3, 1}));
  // Back at the start: the same call gives the same answer.
  EXPECT_EQ(q.shares({3, 1}, 4), (std::vector<std::int64_t>{3, 1}));
}

TEST(Shares, StateCarriesOverSoTheNextCallStartsWithTheLaneBehind) {
  auto q = two_lanes({3, 1});
  EXPECT_EQ(q.shares({3, 1}, 2), (std::vector<std::int64_t>{2, 0}));
  // Current values are now -2 and 2: lane 1 is ahead.
  EXPECT_EQ(q.shares({3, 1}, 1), (std::vector<std::int64_t>{0, 1}));
}

TEST(Shares, NothingToShareChangesNothing) {
  auto q = two_lanes({3, 1});
  for (std::int64_t n : {0, -5}) EXPECT_EQ(q.shares({3, 1}, n), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(q.shares({3, 1}, 4), (std::vector<std::int64_t>{3, 1}));
}

TEST(Shares, ManySmallBudgetsConvergeOnTheWeights) {
  Queue q("q", {"a", "b", "c"}, std::vector<std::int64_t>{5, 3, 1});
  std::vector<std::int64_t> total(3, 0);
  for (int i = 0; i < 900; ++i) {
    auto s = q.shares({5, 3, 1}, 1);
    EXPECT_EQ(std::accumulate(s.begin(), s.end(), std::int64_t{0}), 1);
    for (std::size_t k = 0; k < 3; ++k) total[k] += s[k];
  }
  EXPECT_EQ(total, (std::vector<std::int64_t>{500, 300, 100}));
}

}  // namespace
}  // namespace tovik::queue
