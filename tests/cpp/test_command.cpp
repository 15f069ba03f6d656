/*
 * Checks that Command writes the RESP request form, an array of bulk strings with integers as
 * decimal text, and that Pipeline reads MULTI/EXEC replies into per-command results.
 */
#include "platform/redis/command.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/redis/pipeline.hpp"
#include "platform/redis/resp_parser.hpp"

namespace tovik::redis {
namespace {

TEST(Command, EncodesEveryWordAsABulkString) {
  Command cmd("SET");
  cmd.arg("key").arg(std::string("")).arg(std::int64_t{-42});
  // argc counts the command name, so three arguments make 4.
  EXPECT_EQ(cmd.argc(), 4u);
  EXPECT_EQ(cmd.name(), "SET");
  // The empty argument still goes out as a zero-length bulk: $0 followed by an empty line.
  EXPECT_EQ(cmd.encoded(), "*4\r\n$3\r\nSET\r\n$3\r\nkey\r\n$0\r\n\r\n$3\r\n-42\r\n");
}

TEST(Command, NameAloneIsAOneWordArray) {
  EXPECT_EQ(Command("PING").encoded(), "*1\r\n$4\r\nPING\r\n");
}

TEST(Command, IntegersAreDecimalTextOverTheirWholeRange) {
  struct Case {
    Command cmd;
    std::string want;
  };
  Case cases[] = {
      {Command("X").arg(0), "0"},
      {Command("X").arg(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Command("X").arg(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Command("X").arg(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Command("X").arg(1700000000123LL), "1700000000123"},
      {Command("X").arg(7ULL), "7"},
  };
  for (const auto& c : cases) {
    // Each case is a two-word array whose second bulk length is the digit count, for example 20
    // for the uint64 maximum.
    EXPECT_EQ(c.cmd.encoded(), "*2\r\n$1\r\nX\r\n$" + std::to_string(c.want.size()) + "\r\n" +
                                   c.want + "\r\n");
  }
}

// Payloads are opaque bytes: CRLF, NUL and RESP type bytes inside an
// argument must go out unchanged and read back as exactly one word.
TEST(Command, BinaryArgumentsRoundTripThroughTheParser) {
  // The length is passed so the string keeps all 15 bytes, including the NUL that would otherwise
  // end it.
  const std::string payload("*1\r\n$-1\r\n\0\xff+OK\r\n", 15);
  Command cmd("EVALSHA");
  cmd.args("abc", 2, "k1", payload, std::uint64_t{5});

  RespParser parser;
  parser.feed(cmd.encoded());
  Reply out;
  std::string err;
  ASSERT_EQ(parser.next(out, err), RespParser::Status::Reply) << err;
  EXPECT_EQ(out, Reply::array({Reply::bulk("EVALSHA"), Reply::bulk("abc"), Reply::bulk("2"),
                               Reply::bulk("k1"), Reply::bulk(payload), Reply::bulk("5")}));
  // Nothing left buffered means the parser took exactly the encoded bytes as one reply.
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(Command, EncodeToAppendsSoPipelinesShareOneBuffer) {
  std::string out = "prefix";
  Command("MULTI").encode_to(out);
  Command("EXEC").encode_to(out);
  EXPECT_EQ(out, "prefix*1\r\n$5\r\nMULTI\r\n*1\r\n$4\r\nEXEC\r\n");
}


TEST(Pipeline, ATransactionThatRanReportsEachCommandsReply) {
  Pipeline p(true);
  p.add_ignored(Command("XACK").args("s", "g", "1-0")).add_ignored(Command("ZADD").args("i", 5, "t"));
  const Reply ok = Reply::simple("OK"), queued = Reply::simple("QUEUED");
  const Reply wrong = Reply::error("WRONGTYPE Operation against a key holding the wrong kind of value");
  // EXEC ran both; the second failed at run time and the first stands.
  auto ran = p.executed({ok, queued, queued, Reply::array({Reply::integer_of(1), wrong})});
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->size(), 2u);
  EXPECT_EQ((*ran)[1], wrong);
  EXPECT_EQ(p.name(1), "ZADD");
  // take refuses the batch because one command's reply is an error, even though EXEC ran.
  EXPECT_FALSE(p.take({ok, queued, queued, Reply::array({Reply::integer_of(1), wrong})}));

  // Refused while queuing, discarded at EXEC, or aborted: nothing applied.
  const std::vector<std::vector<Reply>> not_run = {
      {ok, Reply::error("ERR unknown command"), queued, Reply::error("EXECABORT Transaction discarded")},
      {ok, queued, queued, Reply::nil()},
      {ok, queued, queued},
  };
  for (const auto& raw : not_run) EXPECT_FALSE(p.executed(raw));
}

}  // namespace
}  // namespace tovik::redis
