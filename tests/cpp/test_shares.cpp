// Weighted lane shares: an apportionment whose rounding error persists across
// calls, so that small budgets still add up to the weights.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <numeric>
#include <string>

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

TEST(Shares, HugeBudgetsAndWeightsAreSplitAtOnceWithoutOverflow) {
  // Neither the budget nor the weights may cost time in proportion to
  // themselves, and their sum and products must not wrap.
  constexpr std::int64_t kMax = INT64_MAX;
  struct Case {
    std::vector<std::int64_t> weights;
    std::int64_t n;
  };
  for (const Case& c : {Case{{kMax, 1}, kMax}, Case{{kMax, kMax, kMax}, kMax}, Case{{3, 1}, kMax - 2},
                        Case{{1, kMax}, 1'000'000}}) {
    std::vector<std::string> lanes;
    for (std::size_t i = 0; i < c.weights.size(); ++i) lanes.push_back("l" + std::to_string(i));
    Queue q("q", lanes, c.weights);
    for (int round = 0; round < 3; ++round) {
      auto s = q.shares(c.weights, c.n);
      ASSERT_EQ(s.size(), c.weights.size());
      std::int64_t total = 0;
      for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_GE(s[i], 0);
        total += s[i];
      }
      EXPECT_EQ(total, c.n);
    }
  }
  Queue q("q", {"a", "b"}, std::vector<std::int64_t>{kMax, 1});
  // All but a sliver goes to the heavy lane; the light one still gets its
  // one in 2^63 over time, never a negative or wrapped count.
  auto s = q.shares({kMax, 1}, 1'000'000);
  EXPECT_EQ(s, (std::vector<std::int64_t>{1'000'000, 0}));
}

TEST(Shares, ProportionsHoldForBudgetsThatAreNotMultiplesOfTheSum) {
  Queue q("q", {"a", "b", "c"}, std::vector<std::int64_t>{5, 3, 1});
  std::vector<std::int64_t> total(3, 0);
  std::int64_t n = 0;
  for (std::int64_t budget : {7, 1, 13, 2, 100, 5, 4, 3, 1000, 9, 11}) {
    auto s = q.shares({5, 3, 1}, budget);
    for (std::size_t k = 0; k < 3; ++k) total[k] += s[k];
    n += budget;
    // At every point each lane is within one message of its exact share.
    for (std::size_t k = 0; k < 3; ++k) {
      const double exact = static_cast<double>(n) * std::vector<double>{5, 3, 1}[k] / 9.0;
      EXPECT_LT(std::abs(static_cast<double>(total[k]) - exact), 1.0 + 1e-9) << "lane " << k << " after " << n;
    }
  }
}

}  // namespace
}  // namespace tovik::queue
