// In-process counters and latency histograms of executed tasks, one record
// per (task name, lane), kept for the life of the TovikCore.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovik::metrics {

inline constexpr std::array<double, 14> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                   1,     2.5,  5,     10,   30,  60,   300};

// The counter an executed task raises.
enum class Tally : std::uint8_t { Done, Retried, Failed, Aborted };

struct Histogram {
  std::array<std::uint64_t, 14> buckets{};  // not cumulative
  double sum = 0;
  std::uint64_t count = 0;

  void record(double seconds);
};

struct TaskStats {
  Histogram duration;
  Histogram wait;
  std::uint64_t done = 0;
  std::uint64_t retried = 0;
  std::uint64_t failed = 0;
  std::uint64_t aborted = 0;
};

// One snapshot record; histograms as (bound, cumulative count) pairs.
struct HistogramView {
  std::vector<std::pair<double, std::uint64_t>> cumulative;
  double sum = 0;
  std::uint64_t count = 0;
};

struct Record {
  std::string task_name;
  std::string lane;
  std::uint64_t done = 0, retried = 0, failed = 0, aborted = 0;
  HistogramView duration;
  HistogramView wait;
};

class Metrics {
 public:
  void record(std::string_view task_name, std::string_view lane, Tally tally, double duration_s,
              std::optional<double> wait_s);
  // Sorted by task name, then lane, both byte-wise.
  std::vector<Record> snapshot() const;
  // Finishing transactions that applied only in part; returns the new total.
  std::uint64_t note_partial_finish() { return partial_finishes_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint64_t partial_finishes() const { return partial_finishes_.load(std::memory_order_relaxed); }

 private:
  using Key = std::pair<std::string, std::string>;
  using KeyView = std::pair<std::string_view, std::string_view>;
  // Transparent, so that recording a known key allocates nothing.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const {
      return std::hash<std::string_view>()(k.first) * 31 + std::hash<std::string_view>()(k.second);
    }
    std::size_t operator()(const Key& k) const { return (*this)(KeyView(k.first, k.second)); }
  };
  struct KeyEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::string_view(a.first) == std::string_view(b.first) &&
             std::string_view(a.second) == std::string_view(b.second);
    }
  };
  mutable std::mutex mutex_;
  std::unordered_map<Key, TaskStats, KeyHash, KeyEq> stats_;
  std::atomic<std::uint64_t> partial_finishes_{0};
};

}  // namespace tovik::metrics
