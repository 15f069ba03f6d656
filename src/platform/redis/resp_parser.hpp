// Incremental RESP2 reply parser. Socket-free: the connection hands it bytes
// as they arrive and takes complete replies out. Hard limits keep a hostile
// or broken server from making it allocate without bound; crossing one is a
// protocol error, after which the connection must be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/reply.hpp"

namespace tovik::redis {

struct ParserLimits {
  std::size_t max_depth = 64;                 // nesting of arrays
  std::int64_t max_elements = 64 * 1024 * 1024;  // elements in one array
  std::int64_t max_bulk = 512 * 1024 * 1024;     // bytes in one bulk string
  std::size_t max_line = 64 * 1024;           // a header or simple line
};

class RespParser {
 public:
  enum class Status { Reply, NeedMore, Error };

  explicit RespParser(ParserLimits limits = {});

  // Zero-copy feeding: write up to n bytes into prepare(n), then commit the
  // number actually written.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);
  // Convenience for tests and small inputs.
  void feed(std::string_view bytes);

  // Takes the next complete reply out into `out`. NeedMore when the buffered
  // bytes do not yet hold one; Error (with `error` set) on malformed input or
  // a crossed limit. After Error the parser stays in error.
  Status next(Reply& out, std::string& error);

  // Bytes received and not yet consumed by a returned reply.
  std::size_t buffered() const;

 private:
  struct Frame {
    Reply array;
    std::int64_t remaining;
  };

  ParserLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;   // read position in buf_
  std::size_t used_ = 0;  // bytes of buf_ that hold data
  std::vector<Frame> stack_;
  // Bytes after pos_ already searched for the line end without finding it, so
  // a long line that arrives in small pieces is scanned only once.
  std::size_t scan_ = 0;
  // Bytes of the reply under construction already taken from buf_ into
  // stack_; buffered() still counts them until the reply is returned.
  std::size_t partial_ = 0;
  bool failed_ = false;
  std::string failure_;

  Status fail(std::string text, std::string& error);
  std::size_t find_line_end(std::size_t limit, bool& too_long);
  void consumed(std::size_t n);
};

}  // namespace tovik::redis
