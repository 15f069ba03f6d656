/*
 * Tests for a RESP reply parser that is fed raw bytes, through feed or through prepare and commit,
 * and asked for whole replies with next, which answers Reply, NeedMore or Error. The helpers drain
 * and parse_chunked split one input at chosen offsets, so each test can check that the replies it
 * gets do not depend on how the bytes were cut. The parameterized good and bad tables run every
 * case whole, at each split point and byte by byte. Further tests pin down buffered(), buffer
 * reuse over a long stream, linear cost on large replies, and the size limits.
 */
#include "platform/redis/resp_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tovik::redis {
namespace {

using Status = RespParser::Status;

// Result of one parsing run; last starts as NeedMore so a run that fed nothing reads as waiting,
// not failed.
struct Parsed {
  std::vector<Reply> replies;
  Status last = Status::NeedMore;
  std::string error;
};

// Takes out every reply the parser can give right now.
void drain(RespParser& p, Parsed& r) {
  Reply reply;
  for (;;) {
    // The loop stops at the first non-Reply status, so r.last ends as NeedMore or Error and
    // r.error holds the parser's message in the Error case.
    r.last = p.next(reply, r.error);
    if (r.last != Status::Reply) return;
    r.replies.push_back(std::move(reply));
  }
}

// cuts are absolute, non-decreasing offsets no greater than bytes.size(); for size 10 and cuts
// {3,7} the chunks are [0,3), [3,7) and [7,10). A cut of 0 feeds an empty chunk first.
Parsed parse_chunked(std::string_view bytes, const std::vector<std::size_t>& cuts,
                     ParserLimits limits = {}) {
  RespParser p(limits);
  Parsed r;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    p.feed(bytes.substr(at, cut - at));
    at = cut;
    drain(p, r);
    // Once the parser has failed, the rest of the input is not fed, so r.replies holds only what
    // came before the error.
    if (r.last == Status::Error) return r;
  }
  // The tail after the last cut, which is empty when a cut equals bytes.size().
  p.feed(bytes.substr(at));
  drain(p, r);
  return r;
}

// With no cuts, the whole input goes in as one feed.
Parsed parse_all(std::string_view bytes, ParserLimits limits = {}) {
  return parse_chunked(bytes, {}, limits);
}

// Shorthand for building expected array replies.
Reply arr(std::vector<Reply> e) { return Reply::array(std::move(e)); }

struct GoodCase {
  const char* name;
  std::string bytes;
  Reply want;
};

// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

const std::vector<GoodCase>& good_cases() {
  // Built once and shared with ManyRepliesInRandomChunksMatchOneFeed, which replays every case in
  // this table.
  static const std::vector<GoodCase> cases = {
      {"simple", "+OK\r\n", Reply::simple("OK")},
      {"simple_empty", "+\r\n", Reply::simple("")},
      {"error", "-ERR unknown command 'x'\r\n", Reply::error("ERR unknown command 'x'")},
      {"integer", ":1234\r\n", Reply::integer_of(1234)},
      {"integer_negative", ":-7\r\n", Reply::integer_of(-7)},
      {"integer_max", ":9223372036854775807\r\n", Reply::integer_of(INT64_MAX)},
      {"integer_min", ":-9223372036854775808\r\n", Reply::integer_of(INT64_MIN)},
      {"bulk", "$5\r\nhello\r\n", Reply::bulk("hello")},
      {"bulk_empty", "$0\r\n\r\n", Reply::bulk("")},
      // A bulk body is binary: CR, LF, NUL and type bytes are all just data.
      {"bulk_binary", std::string("$8\r\n\r\n\0*+$\r\n\r\n", 14),
       Reply::bulk(std::string("\r\n\0*+$\r\n", 8))},
      {"bulk_nil", "$-1\r\n", Reply::nil()},
      {"array_nil", "*-1\r\n", Reply::nil()},
      {"array_empty", "*0\r\n", arr({})},
      {"array_mixed",
       "*5\r\n+a\r\n-E b\r\n:3\r\n$1\r\nx\r\n$-1\r\n",
       arr({Reply::simple("a"), Reply::error("E b"), Reply::integer_of(3), Reply::bulk("x"),
            Reply::nil()})},
      {"nested",
       // The shape of an XREADGROUP reply, with an empty and a nil array inside.
       "*2\r\n*2\r\n$6\r\nstream\r\n*1\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nk\r\n$1\r\nv\r\n"
       "*3\r\n*0\r\n*-1\r\n:0\r\n",
       arr({arr({Reply::bulk("stream"),
                 arr({arr({Reply::bulk("1-0"), arr({Reply::bulk("k"), Reply::bulk("v")})})})}),
            arr({arr({}), Reply::nil(), Reply::integer_of(0)})})},
  };
  return cases;
}

// Empty fixture that only carries the GoodCase parameter.
class GoodReply : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodReply, ParsesWholeAndLeavesNothingBuffered) {
  const auto& c = GetParam();
  RespParser p;
  p.feed(c.bytes);
  Reply out;
  std::string err;
  ASSERT_EQ(p.next(out, err), Status::Reply) << err;
  EXPECT_EQ(out, c.want);
  // A completed reply must release all of its bytes, and a second next must wait for more rather
  // than return the reply again.
  EXPECT_EQ(p.buffered(), 0u);
  EXPECT_EQ(p.next(out, err), Status::NeedMore);
}

// Every prefix must leave the parser waiting, never erring or inventing a
// reply, and the completed reply must not depend on where the cuts fell.
TEST_P(GoodReply, SplitAtEveryByteBoundary) {
  const auto& c = GetParam();
  // cut runs from 0 to size inclusive, covering an empty first chunk and an empty last chunk;
  // since every byte is fed, the final status must be NeedMore.
  for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
    auto r = parse_chunked(c.bytes, {cut});
    ASSERT_EQ(r.last, Status::NeedMore) << "cut at " << cut << ": " << r.error;
    ASSERT_EQ(r.replies.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(r.replies[0], c.want) << "cut at " << cut;
  }

  RespParser p;
  Reply out;
  std::string err;
  // Feeds all but the last byte; buffered() must grow by exactly one each time, so the parser
  // keeps every byte of an unfinished reply.
  for (std::size_t i = 0; i + 1 < c.bytes.size(); ++i) {
    p.feed(c.bytes.substr(i, 1));
    ASSERT_EQ(p.next(out, err), Status::NeedMore) << "after byte " << i;
    EXPECT_EQ(p.buffered(), i + 1);
  }
  p.feed(c.bytes.substr(c.bytes.size() - 1));
  ASSERT_EQ(p.next(out, err), Status::Reply) << err;
  EXPECT_EQ(out, c.want);
  EXPECT_EQ(p.buffered(), 0u);
}

// Each case name becomes the test name, so names must be unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Types, GoodReply, ::testing::ValuesIn(good_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RespParser, ManyRepliesInRandomChunksMatchOneFeed) {
  std::string stream;
  std::vector<Reply> want;
  // Twenty copies of every good case back to back; the single-feed parse below sets the expected
  // list that every chunking must match.
  for (int round = 0; round < 20; ++round) {
    for (const auto& c : good_cases()) {
      stream += c.bytes;
      want.push_back(c.want);
    }
  }
  auto whole = parse_all(stream);
  ASSERT_EQ(whole.last, Status::NeedMore) << whole.error;
  ASSERT_EQ(whole.replies, want);

  // A fixed seed keeps the cuts reproducible; odd trials step 1 to 7 bytes for many tiny chunks,
  // even trials up to 300.
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<std::size_t> cuts;
    std::uniform_int_distribution<std::size_t> step(1, trial % 2 ? 7 : 300);
    // The first cut is at least 1 and every cut stays below stream.size(), so the tail feed is
    // never empty.
    for (std::size_t at = step(rng); at < stream.size(); at += step(rng)) cuts.push_back(at);
    auto r = parse_chunked(stream, cuts);
    ASSERT_EQ(r.last, Status::NeedMore) << r.error;
    ASSERT_EQ(r.replies, want) << "trial " << trial;
  }
}

TEST(RespParser, ZeroCopyPrepareCommit) {
  const std::string bytes = "*2\r\n$3\r\nfoo\r\n:42\r\n+PONG\r\n";
  RespParser p;
  std::vector<Reply> got;
  Reply out;
  std::string err;
  // The input is 25 bytes, written 3 at a time, so there are 9 rounds and the last one writes a
  // single byte.
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    // Offer more room than is written, as a socket read does.
    auto room = p.prepare(64);
    // prepare may give more room than asked for; commit(n) then makes only the n written bytes
    // visible to the parser.
    ASSERT_GE(room.size(), 64u);
    std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::copy_n(bytes.data() + at, n, room.data());
    p.commit(n);
    while (p.next(out, err) == Status::Reply) got.push_back(out);
  }
  EXPECT_EQ(got, (std::vector<Reply>{arr({Reply::bulk("foo"), Reply::integer_of(42)}),
                                     Reply::simple("PONG")}));
  EXPECT_EQ(p.buffered(), 0u);
}

TEST(RespParser, BufferedCountsAPartlyBuiltArrayUntilItIsReturned) {
  RespParser p;
  Reply out;
  std::string err;
  p.feed("*3\r\n:1\r\n:2\r\n$5\r\nab");
  ASSERT_EQ(p.next(out, err), Status::NeedMore);
  // 18 is every byte fed so far; the two integers already parsed into the unfinished array still
  // count as buffered.
  EXPECT_EQ(p.buffered(), 18u);
  p.feed("cde\r\n+NEXT");
  ASSERT_EQ(p.next(out, err), Status::Reply);
  EXPECT_EQ(out, arr({Reply::integer_of(1), Reply::integer_of(2), Reply::bulk("abcde")}));
  EXPECT_EQ(p.buffered(), 5u);  // "+NEXT" is still waiting for its CRLF
  p.feed("\r\n");
  ASSERT_EQ(p.next(out, err), Status::Reply);
  EXPECT_EQ(out, Reply::simple("NEXT"));
  EXPECT_EQ(p.buffered(), 0u);
}

// A long-lived connection must reuse one buffer rather than append to it
// for ever. Each read here delivers a reply and a half, so a partial reply
// is always left behind and the buffer can never simply be reset: without
// compaction the write position would march through 4 MB of traffic.
TEST(RespParser, BufferIsReusedOverALongStream) {
  RespParser p;
  Reply out;
  std::string err;
  // This reply is 25 bytes; head is its first 12 and tail the other 13, so every round after the
  // first feeds one whole reply plus the same 12-byte partial.
  const std::string reply = "*2\r\n$10\r\n0123456789\r\n:1\r\n";
  const std::string head = reply.substr(0, 12), tail = reply.substr(12);
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string chunk = i == 0 ? reply + head : tail + head;
    auto room = p.prepare(chunk.size());
    std::copy(chunk.begin(), chunk.end(), room.data());
    p.commit(chunk.size());
    // The first rounds are skipped so that the buffer's first growth is not counted; only
    // steady-state write positions are compared.
    if (i >= 10) {
      auto at = reinterpret_cast<std::uintptr_t>(room.data());
      lo = std::min(lo, at);
      hi = std::max(hi, at);
    }
    ASSERT_EQ(p.next(out, err), Status::Reply) << err;
    ASSERT_EQ(out, arr({Reply::bulk("0123456789"), Reply::integer_of(1)}));
    ASSERT_EQ(p.next(out, err), Status::NeedMore);
    ASSERT_EQ(p.buffered(), head.size());
  }
  // Every steady-state prepare landed within 4096 bytes of the others, which holds only if the
  // leftover partial is moved back rather than appended after.
  EXPECT_LT(hi - lo, 4096u);
}

// Feeding a large bulk string in tiny pieces must not rescan what came
// before: at 1 MiB one byte at a time, a quadratic parser would take minutes.
TEST(RespParser, LargeRepliesInTinyChunksStayLinear) {
  // The reply is a 1 MiB bulk string followed by a 60000-byte simple string, so a long line
  // without its CRLF is also scanned one byte at a time.
  const std::size_t size = 1 << 20;
  std::string big = "*2\r\n$" + std::to_string(size) + "\r\n" + std::string(size, 'x') + "\r\n+" +
                    std::string(60000, 'y') + "\r\n";
  RespParser p;
  Reply out;
  std::string err;
  for (std::size_t i = 0; i + 1 < big.size(); ++i) {
    p.feed(std::string_view(&big[i], 1));
    ASSERT_EQ(p.next(out, err), Status::NeedMore);
  }
  p.feed(big.substr(big.size() - 1));
  ASSERT_EQ(p.next(out, err), Status::Reply) << err;
  ASSERT_EQ(out.elements.size(), 2u);
  EXPECT_EQ(out.elements[0].str.size(), size);
  EXPECT_EQ(out.elements[1].str.size(), 60000u);
  EXPECT_EQ(p.buffered(), 0u);
}

// error_has is a substring the error message must contain; limits default to the parser's
// defaults.
struct BadCase {
  const char* name;
  std::string bytes;
  std::string error_has;
  ParserLimits limits = {};
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Tight limits keep the over-limit inputs short; ValuesAtTheLimitsParse uses the same values to
// show each bound is inclusive.
ParserLimits small_limits() {
  ParserLimits l;
  l.max_depth = 3;
  l.max_elements = 4;
  l.max_bulk = 8;
  l.max_line = 10;
  return l;
}

// Empty fixture that only carries the BadCase parameter.
class BadReply : public ::testing::TestWithParam<BadCase> {};

// Malformed input fails as soon as the offending bytes are seen, whether
// they come at once or byte by byte, and the parser stays failed even when
// valid replies follow.
TEST_P(BadReply, FailsAndStaysFailed) {
  const auto& c = GetParam();
  // Each case runs first as one feed, then with cuts at 1..size-1, which feeds one byte per chunk.
  for (bool bytewise : {false, true}) {
    std::vector<std::size_t> cuts;
    if (bytewise) {
      for (std::size_t i = 1; i < c.bytes.size(); ++i) cuts.push_back(i);
    }
    RespParser p(c.limits);
    Parsed r;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      p.feed(std::string_view(c.bytes).substr(at, cut - at));
      at = cut;
      drain(p, r);
      if (r.last == Status::Error) break;
    }
    // Only when no chunk failed is the rest fed; after a failure the remaining bytes are
    // deliberately withheld.
    if (r.last != Status::Error) {
      p.feed(std::string_view(c.bytes).substr(at));
      drain(p, r);
    }
    ASSERT_EQ(r.last, Status::Error) << (bytewise ? "bytewise" : "whole");
    EXPECT_TRUE(r.replies.empty());
    // rfind with position 0 tests for a prefix: every message must start with "protocol error: ".
    EXPECT_EQ(r.error.rfind("protocol error: ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find(c.error_has), std::string::npos) << r.error;

    // Valid bytes after a failure must still yield Error with the same text, so the parser never
    // resynchronises.
    p.feed("+OK\r\n");
    Reply out;
    std::string again;
    EXPECT_EQ(p.next(out, again), Status::Error);
    EXPECT_EQ(again, r.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, BadReply,
    ::testing::Values(
        BadCase{"type_byte", "?what\r\n", "unexpected byte \"?\""},
        BadCase{"type_byte_binary", std::string("\x00", 1), "\\x00"},
        BadCase{"resp3_type", "_\r\n", "unexpected byte"},
        BadCase{"type_byte_after_valid_element", "*2\r\n:1\r\nX\r\n", "unexpected byte \"X\""},
        BadCase{"integer_text", ":12a\r\n", "invalid number \"12a\""},
        BadCase{"integer_empty", ":\r\n", "invalid number"},
        BadCase{"integer_plus_sign", ":+1\r\n", "invalid number"},
        BadCase{"integer_overflow", ":9223372036854775808\r\n", "invalid number"},
        BadCase{"integer_underflow", ":-9223372036854775809\r\n", "invalid number"},
        BadCase{"integer_padded", ":000000000000000000001\r\n", "number too long"},
        BadCase{"bulk_length_text", "$abc\r\n", "invalid number \"abc\""},
        BadCase{"bulk_length_space", "$ 3\r\nfoo\r\n", "invalid number"},
        BadCase{"bulk_negative", "$-2\r\n", "negative length -2"},
        BadCase{"array_negative", "*-5\r\n", "negative length -5"},
        BadCase{"bulk_length_overflow", "$99999999999999999999\r\n", "invalid number"},
        BadCase{"bulk_missing_crlf", "$3\r\nfooXY", "not terminated by CRLF"},
        BadCase{"bulk_too_long_body", "$3\r\nfoob\r\n", "not terminated by CRLF"},
        BadCase{"nested_bulk_missing_crlf", "*1\r\n$1\r\nab\r\n", "not terminated by CRLF"},
        BadCase{"number_without_line_end", ":" + std::string(40, '1'), "number too long"},
        BadCase{"depth", "*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", "nested deeper than 3", small_limits()},
        BadCase{"elements", "*5\r\n", "5 elements exceeds the limit of 4", small_limits()},
        BadCase{"bulk_size", "$9\r\n", "9 bytes exceeds the limit of 8", small_limits()},
        BadCase{"line", "+0123456789A\r\n", "longer than 10 bytes", small_limits()},
        BadCase{"line_without_end", "-" + std::string(100, 'e'), "longer than 10 bytes",
                small_limits()},
        // Announcing a huge array must fail on the limit, before any
        // allocation is sized from the header.
        BadCase{"default_elements", "*67108865\r\n", "exceeds the limit"},
        BadCase{"default_bulk", "$536870913\r\n", "exceeds the limit"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limits are inclusive: exactly at the limit parses.
TEST(RespParser, ValuesAtTheLimitsParse) {
  // Exactly at each bound: three nested arrays, four elements in the innermost, an 8-byte bulk and
  // a 10-byte simple string.
  auto r = parse_all("*1\r\n*1\r\n*4\r\n$8\r\n12345678\r\n+0123456789\r\n:1\r\n:2\r\n",
                     small_limits());
  ASSERT_EQ(r.last, Status::NeedMore) << r.error;
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0], arr({arr({arr({Reply::bulk("12345678"), Reply::simple("0123456789"),
                                         Reply::integer_of(1), Reply::integer_of(2)})})}));
}

}  // namespace
}  // namespace tovik::redis
