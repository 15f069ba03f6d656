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

}  // namespace tovik
