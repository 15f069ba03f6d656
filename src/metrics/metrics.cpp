/*
 * Tallies executed tasks per (task name, lane) under one mutex and copies them out for reporting.
 * record() finds or creates the entry, raises one counter, and adds the duration and any given
 * wait to non-cumulative histograms. snapshot() turns each histogram into cumulative counts per
 * bound and sorts the records.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>

namespace tovik::metrics {

void Histogram::record(double seconds) {
  // Clock adjustments can make a duration negative; NaN never fits a bucket.
  if (!(seconds >= 0)) seconds = 0;
  // A value above the last bound, 300 s, lands in no bucket but still counts in sum and count.
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) {
      ++buckets[i];
      break;
    }
  }
  sum += seconds;
  ++count;
}

void Metrics::record(std::string_view task_name, std::string_view lane, Tally tally,
                     double duration_s, std::optional<double> wait_s) {
  std::lock_guard lock(mutex_);
  // The lookup uses the string_view pair, so a Key is built only for a new entry.
  auto it = stats_.find(KeyView(task_name, lane));
  if (it == stats_.end()) it = stats_.emplace(Key(task_name, lane), TaskStats{}).first;
  auto& s = it->second;
  switch (tally) {
    case Tally::Done: ++s.done; break;
    case Tally::Retried: ++s.retried; break;
    case Tally::Failed: ++s.failed; break;
    case Tally::Aborted: ++s.aborted; break;
  }
  s.duration.record(duration_s);
  if (wait_s) s.wait.record(*wait_s);
}

namespace {
HistogramView view(const Histogram& h) {
  HistogramView v;
  v.cumulative.reserve(kBounds.size());
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    // With buckets 2, 0, 3 the pairs read 2, 2, 5. Count can exceed the last pair by the values
    // past 300 s.
    running += h.buckets[i];
    v.cumulative.emplace_back(kBounds[i], running);
  }
  v.sum = h.sum;
  v.count = h.count;
  return v;
}
}  // namespace

std::vector<Record> Metrics::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  out.reserve(stats_.size());
  for (const auto& [key, s] : stats_) {
    out.push_back(Record{key.first, key.second, s.done, s.retried, s.failed, s.aborted, view(s.duration),
                         view(s.wait)});
  }
  // std::string compares bytes as unsigned char: shorter first on a prefix.
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.task_name != b.task_name) return a.task_name < b.task_name;
    return a.lane < b.lane;
  });
  return out;
}

}  // namespace tovik::metrics
