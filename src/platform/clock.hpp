// Wall-clock time as the queue stores it: whole milliseconds since the Unix
// epoch (seconds × 1000 plus nanoseconds ÷ 1 000 000, rounded down).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tovik {

// nullopt when the system clock reads before the Unix epoch.
inline std::optional<std::int64_t> now_ms() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) return std::nullopt;
  return (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
}

inline constexpr const char* kClockBeforeEpoch = "system clock before Unix epoch";

// The longest duration the core works with: 100 years. Redis refuses an
// expiry whose deadline passes 2^63 ms, and the run time's timers count
// nanoseconds in 64 bits (292 years), so longer settings are cut to this.
inline constexpr std::int64_t kMaxDurationMs = 3'155'760'000'000;

inline constexpr std::int64_t clamp_duration_ms(std::int64_t ms) {
  return ms > kMaxDurationMs ? kMaxDurationMs : ms;
}

// a + b, held at the ends of the 64-bit range instead of wrapping: a due
// time past the end still sorts after every real one.
inline constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace tovik
