/*
 * Helpers with no I/O: escaping text for SCAN glob patterns, checking bytes for well-formed UTF-8,
 * and reading a raw stream entry reply into a StreamMessage. parse_entry relies on is_utf8 to turn
 * away entries whose task id is not text.
 */
#include "queue/entry.hpp"

#include <charconv>
#include <cstdint>

namespace tovik::queue {

// Each of the five glob metacharacters gets a backslash in front: "a*b" becomes "a\*b".
std::string glob_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // The lead byte fixes the length at 2, 3 or 4 and supplies the top bits of the code point.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A stray continuation byte (0x80–0xBF) or a byte of 0xF8 or above cannot lead a sequence.
      return false;
    }
    // A sequence cut off by the end of the input is rejected.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not text.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // For example C0 80 decodes to 0 in two bytes, which is overlong, so it is rejected.
      return false;
    }
    i += len;
  }
  return true;
}

// Only the first value of each field name counts, names that are not strings are skipped, and an
// unpaired trailing name is ignored.
std::optional<StreamMessage> parse_entry(std::string_view lane, const redis::Reply& entry) {
  if (!entry.is_array() || entry.elements.size() != 2 || !entry.elements[0].is_string()) {
    return std::nullopt;
  }
  const auto& fields = entry.elements[1];
  if (!fields.is_array()) return std::nullopt;
  const redis::Reply* task_id = nullptr;
  const redis::Reply* enqueue_time = nullptr;
  for (std::size_t i = 0; i + 1 < fields.elements.size(); i += 2) {
    const auto& name = fields.elements[i];
    if (!name.is_string()) continue;
    if (name.str == "task_id" && task_id == nullptr) task_id = &fields.elements[i + 1];
    if (name.str == "enqueue_time" && enqueue_time == nullptr) enqueue_time = &fields.elements[i + 1];
  }
  if (task_id == nullptr || !task_id->is_string() || !is_utf8(task_id->str)) return std::nullopt;
  StreamMessage m;
  m.id = entry.elements[0].str;
  m.task_id = task_id->str;
  m.lane = std::string(lane);
  if (enqueue_time != nullptr && enqueue_time->is_string()) {
    const auto& t = enqueue_time->str;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Set only when the whole text is a base-10 integer that fits in 64 bits; "12x" or an empty
    // value leaves it unset.
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) m.enqueue_time = v;
  }
  return m;
}

}  // namespace tovik::queue
