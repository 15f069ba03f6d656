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

}  // namespace tovik::queue
