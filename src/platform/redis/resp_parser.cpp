#include "platform/redis/resp_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace tovik::redis {

namespace {

// "-9223372036854775808" is the longest number a server can send; a longer
// numeric line is garbage, and refusing it early keeps re-reading a bulk
// header while its body trickles in cheap.
constexpr std::size_t kMaxNumberLine = 20;
// The smallest encoding of an array element ("+\r\n"); bounds how much an
// array header may reserve before its elements have actually arrived.
constexpr std::size_t kMinElementBytes = 3;
constexpr std::size_t kMinGrowth = 4096;
// After a huge bulk string the buffer is given back once it drains, so one
// large reply does not pin its memory for the life of the connection.
constexpr std::size_t kKeepCapacity = 1024 * 1024;

std::string printable(std::string_view s) {
  constexpr std::size_t kMax = 24;
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  if (s.size() > kMax) out += "...";
  return out;
}

bool parse_int(std::string_view s, std::int64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

RespParser::RespParser(ParserLimits limits) : limits_(limits) {}

std::span<char> RespParser::prepare(std::size_t n) {
  if (pos_ == used_) {
    pos_ = used_ = 0;
    if (buf_.size() > kKeepCapacity && n <= kKeepCapacity) std::string().swap(buf_);
  } else if (pos_ > used_ - pos_) {
    // Moving the unread tail costs less than what was consumed since the last
    // move, so compaction stays linear over the connection's lifetime.
    std::memmove(buf_.data(), buf_.data() + pos_, used_ - pos_);
    used_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() - used_ < n) {
    buf_.resize(std::max({used_ + n, buf_.size() * 2, kMinGrowth}));
  }
  return {buf_.data() + used_, n};
}

void RespParser::commit(std::size_t n) { used_ += std::min(n, buf_.size() - used_); }

void RespParser::feed(std::string_view bytes) {
  auto span = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(span.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::size_t RespParser::buffered() const { return used_ - pos_ + partial_; }

RespParser::Status RespParser::fail(std::string text, std::string& error) {
  failed_ = true;
  failure_ = std::move(text);
  error = failure_;
  // Nothing more will be parsed on this connection; let the memory go now.
  stack_.clear();
  stack_.shrink_to_fit();
  return Status::Error;
}

void RespParser::consumed(std::size_t n) {
  pos_ += n;
  scan_ = 0;
  if (!stack_.empty()) partial_ += n;
}

// Finds the CR of the CRLF that ends the line starting after the type byte at
// pos_. npos when it has not arrived yet; too_long when the line already
// exceeds `limit` bytes of content.
std::size_t RespParser::find_line_end(std::size_t limit, bool& too_long) {
  too_long = false;
  const char* base = buf_.data();
  std::size_t from = pos_ + std::max<std::size_t>(scan_, 1);
  while (from < used_) {
    auto* cr = static_cast<const char*>(std::memchr(base + from, '\r', used_ - from));
    if (cr == nullptr) break;
    std::size_t i = static_cast<std::size_t>(cr - base);
    if (i + 1 == used_) {
      // The LF may be in the next read; resume the search at this CR.
      scan_ = i - pos_;
      too_long = i - pos_ - 1 > limit;
      return std::string::npos;
    }
    if (base[i + 1] == '\n') {
      too_long = i - pos_ - 1 > limit;
      return i;
    }
    from = i + 1;
  }
  scan_ = used_ - pos_;
  too_long = used_ - pos_ - 1 > limit;
  return std::string::npos;
}

RespParser::Status RespParser::next(Reply& out, std::string& error) {
  if (failed_) {
    error = failure_;
    return Status::Error;
  }
  for (;;) {
    if (pos_ == used_) return Status::NeedMore;

    const char type = buf_[pos_];
    const bool numeric = type == ':' || type == '$' || type == '*';
    if (!numeric && type != '+' && type != '-') {
      return fail("protocol error: unexpected byte \"" + printable({&buf_[pos_], 1}) +
                      "\" where a reply type was expected",
                  error);
    }

    bool too_long = false;
    const std::size_t cr = find_line_end(numeric ? kMaxNumberLine : limits_.max_line, too_long);
    if (too_long) {
      return fail(numeric ? "protocol error: number too long"
                          : "protocol error: line longer than " + std::to_string(limits_.max_line) +
                                " bytes",
                  error);
    }
    if (cr == std::string::npos) return Status::NeedMore;

    const std::string_view line(buf_.data() + pos_ + 1, cr - pos_ - 1);
    const std::size_t line_bytes = cr + 2 - pos_;
    Reply elem;

    if (type == '+' || type == '-') {
      elem.type = type == '+' ? ReplyType::SimpleString : ReplyType::Error;
      elem.str.assign(line);
      consumed(line_bytes);
    } else {
      std::int64_t n = 0;
      if (!parse_int(line, n)) {
        return fail("protocol error: invalid number \"" + printable(line) + "\"", error);
      }
      if (type == ':') {
        elem.type = ReplyType::Integer;
        elem.integer = n;
        consumed(line_bytes);
      } else if (n < -1) {
        return fail("protocol error: negative length " + std::to_string(n), error);
      } else if (n == -1) {
        consumed(line_bytes);  // nil bulk or nil array
      } else if (type == '$') {
        if (n > limits_.max_bulk) {
          return fail("protocol error: bulk string of " + std::to_string(n) +
                          " bytes exceeds the limit of " + std::to_string(limits_.max_bulk),
                      error);
        }
        const auto len = static_cast<std::size_t>(n);
        const std::size_t avail = used_ - cr - 2;
        if (avail < len + 2) {
          // Keep the header unread: only the body is missing, and re-reading a
          // header of at most a few dozen bytes is cheaper than more state.
          scan_ = cr - pos_;
          return Status::NeedMore;
        }
        const char* body = buf_.data() + cr + 2;
        if (body[len] != '\r' || body[len + 1] != '\n') {
          return fail("protocol error: bulk string not terminated by CRLF", error);
        }
        // Straight into the element: a stream entry's reply is mostly bulk
        // strings, and a temporary Reply per string shows in the worker's
        // per-job cost.
        elem.type = ReplyType::Bulk;
        elem.str.assign(body, len);
        consumed(line_bytes + len + 2);
      } else if (n == 0) {
        elem.type = ReplyType::Array;
        consumed(line_bytes);
      } else {
        if (n > limits_.max_elements) {
          return fail("protocol error: array of " + std::to_string(n) +
                          " elements exceeds the limit of " + std::to_string(limits_.max_elements),
                      error);
        }
        if (stack_.size() >= limits_.max_depth) {
          return fail("protocol error: arrays nested deeper than " +
                          std::to_string(limits_.max_depth),
                      error);
        }
        consumed(line_bytes);
        if (stack_.empty()) partial_ = line_bytes;
        Frame frame{Reply{}, n};
        frame.array.type = ReplyType::Array;
        // A header may announce far more elements than will ever come; only
        // reserve for what the bytes at hand could hold.
        frame.array.elements.reserve(
            std::min<std::size_t>(static_cast<std::size_t>(n), (used_ - pos_) / kMinElementBytes));
        stack_.push_back(std::move(frame));
        continue;
      }
    }

    // Hand the finished element up through every array it completes.
    for (;;) {
      if (stack_.empty()) {
        out = std::move(elem);
        partial_ = 0;
        return Status::Reply;
      }
      Frame& top = stack_.back();
      top.array.elements.push_back(std::move(elem));
      if (--top.remaining > 0) break;
      elem = std::move(top.array);
      stack_.pop_back();
    }
  }
}

}  // namespace tovik::redis
