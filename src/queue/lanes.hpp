// Checking the per-lane settings against the configured lanes. Both return
// a list aligned with the store's lane order (the configured order reversed)
// or the message of a ValueError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace tovik::queue {

inline constexpr std::int64_t kUnlimited = 9223372036854775807;

using LaneMap = std::vector<std::pair<std::string, std::int64_t>>;

Result<std::vector<std::int64_t>, std::string> lane_weights(const std::vector<std::string>& lanes,
                                                            const LaneMap& weights);
Result<std::vector<std::int64_t>, std::string> lane_limits(const std::vector<std::string>& lanes,
                                                           const LaneMap& limits);

// The string in double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);
// Quoted strings separated by ", " inside square brackets.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace tovik::queue
