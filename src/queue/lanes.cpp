#include "queue/lanes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovik::queue {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    // U+0080 to U+009F (C2 80 .. C2 9F in UTF-8) are control characters too.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(items[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

bool is_lane(const std::vector<std::string>& lanes, const std::string& name) {
  return std::find(lanes.begin(), lanes.end(), name) != lanes.end();
}

const std::int64_t* find(const LaneMap& map, const std::string& lane) {
  for (const auto& [k, v] : map) {
    if (k == lane) return &v;
  }
  return nullptr;
}

}  // namespace

Result<std::vector<std::int64_t>, std::string> lane_weights(const std::vector<std::string>& lanes,
                                                            const LaneMap& weights) {
  for (const auto& [name, _] : weights) {
    if (!is_lane(lanes, name)) {
      return fail(fmt::format("weights names lane {}, which is not one of {}", quoted(name), quoted_list(lanes)));
    }
  }
  std::vector<std::int64_t> out;
  out.reserve(lanes.size());
  for (auto it = lanes.rbegin(); it != lanes.rend(); ++it) {
    const auto* w = find(weights, *it);
    if (w == nullptr) return fail(fmt::format("weights has no entry for lane {}", quoted(*it)));
    if (*w <= 0) return fail(fmt::format("weight for lane {} must be positive, got {}", quoted(*it), *w));
    out.push_back(*w);
  }
  return out;
}

Result<std::vector<std::int64_t>, std::string> lane_limits(const std::vector<std::string>& lanes,
                                                           const LaneMap& limits) {
  for (const auto& [name, _] : limits) {
    if (!is_lane(lanes, name)) {
      return fail(fmt::format("limits names lane {}, which is not one of {}", quoted(name), quoted_list(lanes)));
    }
  }
  std::vector<std::int64_t> out;
  out.reserve(lanes.size());
  for (auto it = lanes.rbegin(); it != lanes.rend(); ++it) {
    const auto* l = find(limits, *it);
    if (l == nullptr) {
      out.push_back(kUnlimited);
    } else if (*l <= 0) {
      return fail(fmt::format("limit for lane {} must be positive, got {}", quoted(*it), *l));
    } else {
      out.push_back(*l);
    }
  }
  return out;
}

std::vector<std::int64_t> apportion(const std::vector<std::int64_t>& weights, std::int64_t n,
                                    std::vector<ShareCredit>& credit) {
  const std::size_t lanes = weights.size();
  std::vector<std::int64_t> result(lanes, 0);
  ShareCredit sum = 0;
  for (auto w : weights) sum += std::max<std::int64_t>(w, 0);
  if (n <= 0 || sum <= 0) return result;
  if (credit.size() != lanes) credit.assign(lanes, 0);
  // Each lane is owed its carried credit plus n times its weight, in units
  // of 1/sum of a message. The whole messages owed are given out first...
  std::vector<ShareCredit> owed(lanes);
  std::int64_t given = 0;
  for (std::size_t i = 0; i < lanes; ++i) {
    owed[i] = credit[i] + static_cast<ShareCredit>(n) * std::max<std::int64_t>(weights[i], 0);
    if (owed[i] > 0) result[i] = static_cast<std::int64_t>(owed[i] / sum);
    given += result[i];
  }
  auto rest = [&](std::size_t i) { return owed[i] - static_cast<ShareCredit>(result[i]) * sum; };
  std::vector<std::size_t> order(lanes);
  for (std::size_t i = 0; i < lanes; ++i) order[i] = i;
  // ...then the few left over go to the lanes owed the most of one, and a
  // lane that owes (its credit is negative) waits.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rest(a) > rest(b); });
  for (std::size_t k = 0; given < n; k = (k + 1) % lanes) {
    ++result[order[k]];
    ++given;
  }
  // Credits stay within one message either way, so the lanes' whole shares
  // can pass n by at most the number of lanes; the surplus comes from those
  // owed the least.
  while (given > n) {
    std::size_t least = lanes;
    for (std::size_t i = 0; i < lanes; ++i) {
      if (result[i] > 0 && (least == lanes || rest(i) <= rest(least))) least = i;
    }
    --result[least];
    --given;
  }
  for (std::size_t i = 0; i < lanes; ++i) credit[i] = rest(i);
  return result;
}

}  // namespace tovik::queue
