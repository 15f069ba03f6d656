// One RESP2 reply, as the parser builds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovik::redis {

enum class ReplyType : std::uint8_t {
  SimpleString,  // +OK
  Error,         // -ERR ...
  Integer,       // :1
  Bulk,          // $3 foo
  Nil,           // $-1 (nil bulk) and *-1 (nil array)
  Array,         // *N ...
};

struct Reply {
  ReplyType type = ReplyType::Nil;
  std::string str;              // SimpleString, Error and Bulk text
  std::int64_t integer = 0;     // Integer
  std::vector<Reply> elements;  // Array

  bool is_nil() const { return type == ReplyType::Nil; }
  bool is_error() const { return type == ReplyType::Error; }
  bool is_array() const { return type == ReplyType::Array; }
  bool is_string() const { return type == ReplyType::Bulk || type == ReplyType::SimpleString; }

  static Reply nil() { return {}; }
  static Reply integer_of(std::int64_t v) { Reply r; r.type = ReplyType::Integer; r.integer = v; return r; }
  static Reply bulk(std::string s) { Reply r; r.type = ReplyType::Bulk; r.str = std::move(s); return r; }
  static Reply simple(std::string s) { Reply r; r.type = ReplyType::SimpleString; r.str = std::move(s); return r; }
  static Reply error(std::string s) { Reply r; r.type = ReplyType::Error; r.str = std::move(s); return r; }
  static Reply array(std::vector<Reply> e) { Reply r; r.type = ReplyType::Array; r.elements = std::move(e); return r; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

// The replies of one request, in order.
using Replies = std::vector<Reply>;

}  // namespace tovik::redis
