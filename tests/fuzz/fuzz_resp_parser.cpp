// libFuzzer target for the RESP parser: arbitrary bytes, fed in arbitrary
// chunks, must never crash, hang or allocate without bound, and the chunking
// must never change what comes out.
//
// Built and run by scripts/fuzz.sh (`bash scripts/fuzz.sh fuzz_resp_parser`).
// The first input byte may shrink the parser's limits, the next two seed the
// chunking.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/resp_parser.hpp"

using tovik::redis::ParserLimits;
using tovik::redis::Reply;
using tovik::redis::RespParser;

namespace {

struct Outcome {
  std::vector<Reply> replies;
  RespParser::Status last = RespParser::Status::NeedMore;
  std::string error;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Takes out every reply available; once failed, the parser must stay failed.
void drain(RespParser& p, Outcome& o) {
  Reply r;
  for (;;) {
    o.last = p.next(r, o.error);
    if (o.last != RespParser::Status::Reply) break;
    o.replies.push_back(std::move(r));
  }
  if (o.last == RespParser::Status::Error) {
    std::string again;
    check(p.next(r, again) == RespParser::Status::Error && again == o.error);
    check(o.error.rfind("protocol error: ", 0) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Small limits reach every limit check with short inputs; the defaults
  // check that a huge announced size does not turn into a huge allocation.
  ParserLimits limits;
  if (data[0] & 1) {
    limits.max_depth = 1 + (data[0] >> 1) % 8;
    limits.max_elements = 1 + (data[0] >> 4);
    limits.max_bulk = data[0];
    limits.max_line = 4 + (data[0] >> 2);
  }
  std::uint32_t rng = (std::uint32_t(data[1]) << 8 | data[2]) * 2654435761u + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  Outcome whole;
  {
    RespParser p(limits);
    p.feed(bytes);
    drain(p, whole);
  }

  Outcome chunked;
  RespParser p(limits);
  std::size_t at = 0;
  while (at < bytes.size() && chunked.last != RespParser::Status::Error) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    // Mostly tiny chunks, sometimes larger ones, and sometimes a read that
    // fills less than the room it was offered.
    std::size_t n = 1 + rng % ((rng >> 8) % 4 == 0 ? 64 : 4);
    n = std::min(n, bytes.size() - at);
    auto room = p.prepare(n + (rng >> 12) % 32);
    check(room.size() >= n);
    std::memcpy(room.data(), bytes.data() + at, n);
    p.commit(n);
    at += n;
    check(p.buffered() <= at);
    drain(p, chunked);
  }

  check(whole.last == chunked.last);
  check(whole.error == chunked.error);
  check(whole.replies == chunked.replies);
  if (chunked.last != RespParser::Status::Error && chunked.replies.size() > 0 &&
      p.buffered() == 0) {
    // Everything was consumed: a fresh reply must parse on the same parser.
    p.feed("+OK\r\n");
    Reply r;
    std::string err;
    check(p.next(r, err) == RespParser::Status::Reply && r == Reply::simple("OK"));
  }
  return 0;
}
