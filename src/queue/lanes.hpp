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

// Share state of the weighted lanes: each lane's carried rounding error,
// scaled by the weight sum. Wider than the weights, so that sums and
// products of 64-bit weights and counts cannot overflow.
using ShareCredit = __int128;

// Splits `n` among the lanes in proportion to `weights`, carrying each
// lane's rounding error in `credit` from one call to the next, so that many
// small splits add up to the weights. O(lanes log lanes), whatever `n` is.
// Ties go to the lower index; n of 0 or less gives all zeros and changes
// nothing.
std::vector<std::int64_t> apportion(const std::vector<std::int64_t>& weights, std::int64_t n,
                                    std::vector<ShareCredit>& credit);

// The string in double quotes, with backslash escapes for quotes,
// backslashes and control characters.
std::string quoted(std::string_view text);
// Quoted strings separated by ", " inside square brackets.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace tovik::queue
