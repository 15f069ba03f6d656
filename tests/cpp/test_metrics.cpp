// Histogram edges that Python cannot produce through a real run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/metrics.hpp"

namespace tovik::metrics {
namespace {

std::size_t bucket_of(double v) {
  Histogram h;
  h.record(v);
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    if (h.buckets[i] == 1) return i;
  }
  return h.buckets.size();  // above the last bound: no bucket
}

TEST(Histogram, BoundsAreInclusiveAndBadValuesClampToZero) {
  struct Case {
    double value;
    std::size_t bucket;
  } cases[] = {
      {0.005, 0},  {0.0050001, 1}, {0.0, 0}, {-3.0, 0}, {std::nan(""), 0}, {300.0, 13}, {400.0, 14},
      {1.0, 7},    {1.0000001, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(bucket_of(c.value), c.bucket) << c.value;
}

TEST(Histogram, SamplesAboveTheLastBoundCountOnlyInCountAndSum) {
  Histogram h;
  h.record(400);
  h.record(std::numeric_limits<double>::quiet_NaN());
  h.record(-1);
  EXPECT_EQ(h.count, 3u);
  EXPECT_DOUBLE_EQ(h.sum, 400.0);
  EXPECT_EQ(h.buckets[0], 2u);
}

TEST(Metrics, SnapshotIsCumulativeAndSortedByteWise) {
  Metrics m;
  m.record("b", "x", Tally::Done, 0.2, 3.0);
  m.record("a", "y", Tally::Failed, 0.2, std::nullopt);
  m.record("a", "x", Tally::Retried, 400, std::nullopt);
  m.record("\xc3\xa9", "x", Tally::Aborted, 0.001, 0.0);
  auto s = m.snapshot();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].task_name, "a");
  EXPECT_EQ(s[0].lane, "x");
  EXPECT_EQ(s[1].lane, "y");
  EXPECT_EQ(s[2].task_name, "b");
  EXPECT_EQ(s[3].task_name, "\xc3\xa9");  // bytes above ASCII sort last
  EXPECT_EQ(s[0].retried, 1u);
  EXPECT_EQ(s[1].failed, 1u);
  EXPECT_EQ(s[3].aborted, 1u);
  // 400 s: counted but in no bucket, so every cumulative count stays below.
  EXPECT_EQ(s[0].duration.count, 1u);
  EXPECT_EQ(s[0].duration.cumulative.back().second, 0u);
  const auto& d = s[2].duration.cumulative;  // one sample of 0.2 s
  EXPECT_EQ(d[4].second, 0u);                // bound 0.1
  EXPECT_EQ(d[5].second, 1u);                // bound 0.25
  EXPECT_EQ(s[2].wait.cumulative[8].second, 0u);  // bound 2.5
  EXPECT_EQ(s[2].wait.cumulative[9].second, 1u);  // bound 5
  EXPECT_EQ(s[1].wait.count, 0u);
}

}  // namespace
}  // namespace tovik::metrics
