/*
 * Tests the queue layer's pure helpers without contacting a server: glob_escape, is_utf8,
 * parse_entry on hand-built Reply values shaped like stream entries, quoting of names for
 * messages, lane weight and limit validation, and Queue's key builders, lane lookup, completion
 * write words and script set. Expected keys, words and messages are written out in full, so any
 * change to the key schema or error wording fails here. Each table row pairs one input with its
 * exact expected result.
 */
#include "queue/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/redis/reply.hpp"
#include "platform/redis/sha1.hpp"
#include "queue/entry.hpp"
#include "queue/lanes.hpp"
#include "queue/script_texts.hpp"

namespace tovik::queue {

// Gives gtest a readable form of StreamMessage for failure output, including when it is wrapped in
// std::optional.
void PrintTo(const StreamMessage& m, std::ostream* os) {
  *os << "{id " << m.id << ", task_id " << testing::PrintToString(m.task_id) << ", lane " << m.lane
      << ", enqueue_time " << m.enqueue_time << "}";
}

namespace {

using redis::Reply;

// ---------------------------------------------------------------- glob_escape

TEST(GlobEscape, EscapesExactlyTheFiveGlobCharacters) {
  // Only *, ?, [, ] and backslash gain a leading backslash. Every other byte is copied unchanged,
  // including NUL, invalid UTF-8 and other regex or bracket characters.
  struct Case {
    std::string in;
    std::string want;
  };
  // The "\\*" row shows the input is scanned once: the backslash becomes two and the star gets its
  // own, giving three backslashes before the star.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"*", "\\*"},
      {"?", "\\?"},
      {"[", "\\["},
      {"]", "\\]"},
      {"\\", "\\\\"},
      {"a*b?c[d]e\\f", "a\\*b\\?c\\[d\\]e\\\\f"},
      // Doubling must not feed on its own output.
      {"\\*", "\\\\\\*"},
      {"**", "\\*\\*"},
      // Characters that mean something in other pattern languages, or inside
      // a bracket, stay as they are.
      {"^$.+{}()|-!:", "^$.+{}()|-!:"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_escape(c.in), c.want) << "input " << c.in;
  }
}

// ---------------------------------------------------------------- is_utf8

TEST(IsUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string bytes;
    bool want;
  };
  // An embedded NUL is valid UTF-8. The rejected rows cover stray, missing and wrong continuation
  // bytes, overlong forms, surrogates, values past U+10FFFF and five-byte forms.
  const Case cases[] = {
      {"", true},
      {"ascii 123", true},
      {std::string("nul\0inside", 10), true},
      {"\xc3\xa9", true},                  // U+00E9
      {"\xe2\x82\xac", true},              // U+20AC
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF, the last code point
      {"\xed\x9f\xbf", true},              // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},              // U+E000, just above them
      {"\xff", false},
      {"\x80", false},                     // continuation byte alone
      {"a\xc3", false},                    // sequence cut short at the end
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},             // second byte not a continuation
      {"\xc0\xaf", false},                 // overlong '/'
      {"\xc1\xbf", false},                 // overlong two-byte form
      {"\xe0\x80\xaf", false},             // overlong three-byte form
      {"\xf0\x80\x80\xaf", false},         // overlong four-byte form
      {"\xed\xa0\x80", false},             // U+D800, a surrogate
      {"\xed\xbf\xbf", false},             // U+DFFF
      {"\xf4\x90\x80\x80", false},         // U+110000, past Unicode
      {"\xf8\x88\x80\x80\x80", false},     // five-byte form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.want) << testing::PrintToString(c.bytes);
  }
}

// ---------------------------------------------------------------- parse_entry

Reply fields_of(const std::vector<std::string>& words) {
  // Builds a flat array of bulk strings, alternating field names and values as a stream entry
  // carries them.
  std::vector<Reply> out;
  for (const auto& w : words) out.push_back(Reply::bulk(w));
  return Reply::array(std::move(out));
}

// Builds one stream entry: a two-element array of the id and its field list.
Reply entry_of(std::string id, const std::vector<std::string>& words) {
  return Reply::array({Reply::bulk(std::move(id)), fields_of(words)});
}

// The lane argument is copied into the message. A missing enqueue_time, or one that is not a whole
// base-10 int64, becomes 0. task_id is required and must be a bulk string holding valid UTF-8.
TEST(ParseEntry, ReadsIdTaskIdLaneAndEnqueueTime) {
  struct Case {
    const char* what;
    Reply entry;
    std::optional<StreamMessage> want;
  };
  // The largest int64 as text. Appending "0" makes a value ten times larger, which is out of range
  // and gives 0.
  const std::string big = "9223372036854775807";
  const Case cases[] = {
      {"as the scripts write it", entry_of("1-0", {"task_id", "t1", "enqueue_time", "1700000000123"}),
       StreamMessage{"1-0", "t1", "high", 1700000000123}},
      {"field order does not matter", entry_of("2-5", {"enqueue_time", "42", "task_id", "t2"}),
       StreamMessage{"2-5", "t2", "high", 42}},
      {"extra fields are ignored", entry_of("3-0", {"x", "y", "task_id", "t3", "enqueue_time", "7", "z", ""}),
       StreamMessage{"3-0", "t3", "high", 7}},
      {"enqueue_time missing", entry_of("4-0", {"task_id", "t4"}), StreamMessage{"4-0", "t4", "high", 0}},
      {"enqueue_time not a number", entry_of("5-0", {"task_id", "t5", "enqueue_time", "abc"}),
       StreamMessage{"5-0", "t5", "high", 0}},
      {"enqueue_time with trailing junk", entry_of("6-0", {"task_id", "t6", "enqueue_time", "12abc"}),
       StreamMessage{"6-0", "t6", "high", 0}},
      {"enqueue_time empty", entry_of("7-0", {"task_id", "t7", "enqueue_time", ""}),
       StreamMessage{"7-0", "t7", "high", 0}},
      {"enqueue_time negative", entry_of("8-0", {"task_id", "t8", "enqueue_time", "-5"}),
       StreamMessage{"8-0", "t8", "high", -5}},
      {"enqueue_time at the top of the range", entry_of("9-0", {"task_id", "t9", "enqueue_time", big}),
       StreamMessage{"9-0", "t9", "high", std::numeric_limits<std::int64_t>::max()}},
      {"enqueue_time past the range", entry_of("10-0", {"task_id", "t10", "enqueue_time", big + "0"}),
       StreamMessage{"10-0", "t10", "high", 0}},
      {"empty task id is still text", entry_of("11-0", {"task_id", ""}), StreamMessage{"11-0", "", "high", 0}},
      {"multi-byte task id", entry_of("12-0", {"task_id", "t\xc3\xa2\x63he-\xf0\x9f\x98\x80"}),
       StreamMessage{"12-0", "t\xc3\xa2\x63he-\xf0\x9f\x98\x80", "high", 0}},
      {"task_id missing", entry_of("13-0", {"enqueue_time", "1"}), std::nullopt},
      {"no fields at all", entry_of("14-0", {}), std::nullopt},
      {"task id not UTF-8", entry_of("15-0", {"task_id", "t\xff", "enqueue_time", "1"}), std::nullopt},
      {"task id a surrogate", entry_of("16-0", {"task_id", "\xed\xa0\x80"}), std::nullopt},
      // "task_id" as the last word has no value to go with it.
      {"task_id without a value", entry_of("17-0", {"enqueue_time", "1", "task_id"}), std::nullopt},
      {"task id an integer reply",
       Reply::array({Reply::bulk("18-0"),
                     Reply::array({Reply::bulk("task_id"), Reply::integer_of(5)})}),
       std::nullopt},
      {"task id nil",
       Reply::array({Reply::bulk("19-0"), Reply::array({Reply::bulk("task_id"), Reply::nil()})}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_entry("high", c.entry), c.want) << c.what;
  }
}

// Shape faults also give nullopt: an entry that is not an array, an array that is not exactly two
// elements, an id that is not bulk, or a field list that is not an array.
TEST(ParseEntry, MalformedEntriesGiveNothing) {
  const Reply fields = fields_of({"task_id", "t"});
  const Reply cases[] = {
      Reply::nil(),
      Reply::bulk("1-0"),
      Reply::array({}),
      Reply::array({Reply::bulk("1-0")}),
      Reply::array({Reply::bulk("1-0"), fields, Reply::bulk("extra")}),
      Reply::array({Reply::integer_of(1), fields}),
      Reply::array({Reply::bulk("1-0"), Reply::bulk("task_id")}),
      Reply::array({Reply::bulk("1-0"), Reply::nil()}),
  };
  for (const auto& c : cases) {
    // Prints the element count instead of the Reply when a row fails.
    EXPECT_EQ(parse_entry("default", c), std::nullopt) << testing::PrintToString(c.elements.size());
  }
}

// ---------------------------------------------------------------- quoting

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  // Wraps the text in double quotes and escapes quotes and backslashes. Newline, tab and carriage
  // return are written as \n, \t and \r, and bytes above ASCII stay as they are.
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"high", R"("high")"},
      {"a b:c", R"("a b:c")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\rcr", R"("line\nbreak\ttab\rcr")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queue::quoted(c.in), c.want);
  }
}

// However a control character is spelt, it must not reach the message raw.
TEST(Quoted, NoControlByteSurvives) {
  // Covers bytes 0x00–0x1f and 0x7f. Each one must come out as an escape of at least four bytes,
  // e.g. a newline gives quote, backslash, n, quote, with no raw control byte left.
  for (int c = 0; c < 0x80; ++c) {
    if (c >= 0x20 && c != 0x7f) continue;
    const std::string out = queue::quoted(std::string(1, static_cast<char>(c)));
    ASSERT_GE(out.size(), 4u) << "byte " << c;
    EXPECT_EQ(out.substr(0, 2), "\"\\") << "byte " << c;
    EXPECT_EQ(out.back(), '"') << "byte " << c;
    for (char o : out) {
      const auto u = static_cast<unsigned char>(o);
      EXPECT_TRUE(u >= 0x20 && u != 0x7f) << "byte " << c << " left raw in " << out;
    }
  }
}

// Elements are quoted as above, separated by ", " and wrapped in brackets. An empty list gives
// "[]".
TEST(QuotedList, CommaSpaceSeparatedInBrackets) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"a"}), R"(["a"])");
  EXPECT_EQ(quoted_list({"a", "b\"", ""}), R"(["a", "b\"", ""])");
}

// ---------------------------------------------------------------- lane settings

using Lanes = std::vector<std::string>;
using Ints = std::vector<std::int64_t>;
using Outcome = std::pair<Ints, std::string>;  // the list, or the message

// Folds a Result into one comparable pair, so a row's success and failure are checked by one
// EXPECT_EQ. An empty message means success.
Outcome outcome(const Result<Ints, std::string>& r) {
  return r.ok() ? Outcome{r.value(), ""} : Outcome{{}, r.error()};
}

struct LaneCase {
  const char* what;
  Lanes lanes;
  LaneMap map;
  Outcome want;
};

// Weights come out in reverse lane order: lanes a, b, c with weights 1, 2, 3 give {3, 2, 1}. Map
// names that are not lanes are reported before anything else. Otherwise the reported fault, a
// missing or non-positive weight, belongs to the failing lane nearest the end of the list: with
// a=0 and b missing, b is named. Duplicate lanes read the same entry.
TEST(LaneWeights, AlignsWithStoreOrderOrNamesTheFault) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const LaneCase cases[] = {
      {"reversed", {"a", "b", "c"}, {{"a", 1}, {"b", 2}, {"c", 3}}, {{3, 2, 1}, ""}},
      {"map order is irrelevant", {"a", "b"}, {{"b", 7}, {"a", 9}}, {{7, 9}, ""}},
      {"extremes", {"a", "b"}, {{"a", 1}, {"b", kMax}}, {{kMax, 1}, ""}},
      {"duplicate lanes share the entry", {"a", "a"}, {{"a", 4}}, {{4, 4}, ""}},
      {"no lanes, no weights", {}, {}, {{}, ""}},
      {"empty map reports the last lane", {"a", "b"}, {}, {{}, R"(weights has no entry for lane "b")"}},
      {"missing entry", {"a", "b", "c"}, {{"a", 1}, {"c", 1}},
       {{}, R"(weights has no entry for lane "b")"}},
      {"zero", {"a"}, {{"a", 0}}, {{}, R"(weight for lane "a" must be positive, got 0)"}},
      {"most negative", {"a"}, {{"a", kMin}},
       {{}, R"(weight for lane "a" must be positive, got -9223372036854775808)"}},
      {"last wrong lane of the configured list wins", {"a", "b", "c"}, {{"a", 0}, {"b", -3}, {"c", 1}},
       {{}, R"(weight for lane "b" must be positive, got -3)"}},
      {"missing and bad: the later lane decides", {"a", "b"}, {{"a", 0}},
       {{}, R"(weights has no entry for lane "b")"}},
      {"missing and bad, other way round", {"a", "b"}, {{"b", -1}},
       {{}, R"(weight for lane "b" must be positive, got -1)"}},
      // Unknown names are looked for before any lane is walked.
      {"unknown lane", {"a", "b"}, {{"c", 1}},
       {{}, R"(weights names lane "c", which is not one of ["a", "b"])"}},
      {"unknown lane beside a bad one", {"a"}, {{"a", 0}, {"zz", 5}},
       {{}, R"(weights names lane "zz", which is not one of ["a"])"}},
      {"unknown lane, no lanes", {}, {{"a", 1}}, {{}, R"(weights names lane "a", which is not one of [])"}},
      {"names are quoted", {"q\"x"}, {{"q\"x", -2}}, {{}, R"(weight for lane "q\"x" must be positive, got -2)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(lane_weights(c.lanes, c.map)), c.want) << c.what;
  }
}

// Which unknown name is reported depends on the map's iteration order, so either message passes.
TEST(LaneWeights, SeveralUnknownNamesReportOneOfThem) {
  const auto r = lane_weights({"a"}, {{"x", 1}, {"y", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == R"(weights names lane "x", which is not one of ["a"])" ||
              r.error() == R"(weights names lane "y", which is not one of ["a"])")
      << r.error();
}

// A lane with no map entry gets kUnlimited, the largest int64, instead of an error. Output order,
// the unknown-name check and the last-lane-wins rule are the same as for weights.
TEST(LaneLimits, UnlimitedByDefaultAndNamesTheFault) {
  static_assert(kUnlimited == std::numeric_limits<std::int64_t>::max());
  const LaneCase cases[] = {
      {"no map entries", {"a", "b"}, {}, {{kUnlimited, kUnlimited}, ""}},
      {"one lane capped, reversed", {"a", "b"}, {{"a", 5}}, {{kUnlimited, 5}, ""}},
      {"all capped", {"a", "b", "c"}, {{"c", 1}, {"a", 3}, {"b", 2}}, {{1, 2, 3}, ""}},
      {"no lanes", {}, {}, {{}, ""}},
      {"zero", {"a", "b"}, {{"b", 0}}, {{}, R"(limit for lane "b" must be positive, got 0)"}},
      {"last wrong lane of the configured list wins", {"a", "b", "c"}, {{"a", -1}, {"b", 0}},
       {{}, R"(limit for lane "b" must be positive, got 0)"}},
      {"unknown lane", {"a"}, {{"b", 1}}, {{}, R"(limits names lane "b", which is not one of ["a"])"}},
      {"unknown lane beside a bad one", {"a", "b"}, {{"b", -4}, {"c", 1}},
       {{}, R"(limits names lane "c", which is not one of ["a", "b"])"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(lane_limits(c.lanes, c.map)), c.want) << c.what;
  }
}

// ---------------------------------------------------------------- Queue

TEST(Queue, KeyBuildersFollowTheSchema) {
  // The arguments are the queue name, the lane list and optional weights. Every key is
  // "tovik:<name>:" followed by a fixed path.
  const Queue q("default", {"high", "default"}, std::nullopt);
  const std::pair<std::string, std::string> keys[] = {
      {q.prefix(), "tovik:default"},
      {q.stream_key("high"), "tovik:default:queues:high"},
      {q.delayed_key("high"), "tovik:default:queues:delayed:high"},
      {q.data_key("t1"), "tovik:default:task:data:t1"},
      {q.retry_key("t1"), "tovik:default:task:retry:t1"},
      {q.abort_key("t1"), "tovik:default:task:abort:t1"},
      {q.result_key("t1"), "tovik:default:task:results:t1"},
      {q.dead_key("t1"), "tovik:default:task:dead:t1"},
      {q.results_index(), "tovik:default:index:results"},
      {q.running_set(), "tovik:default:index:running"},
      {q.dead_index(), "tovik:default:index:dead"},
      {q.abort_channel(), "tovik:default:abort:channel"},
      {q.result_channel("t1"), "tovik:default:result:channel:t1"},
      {q.progress_key("t1"), "tovik:default:task:progress:t1"},
      {q.progress_channel("t1"), "tovik:default:progress:channel:t1"},
      {q.health_key("w1"), "tovik:default:health:w1"},
      {q.cron_key(), "tovik:default:cron:last"},
      {q.doctor_key("w1"), "tovik:default:doctor:w1"},
      {q.task_key_prefix(), "tovik:default:task:"},
      {q.workers_key(), "tovik:default:workers"},
      {q.lanes_key(), "tovik:default:lanes"},
      {q.lanes_pattern(), "tovik:default:queues:*"},
  };
  for (const auto& [got, want] : keys) EXPECT_EQ(got, want);
}

// Names go into keys unchanged; only the scan pattern escapes.
TEST(Queue, NamesAreEmbeddedVerbatimInKeys) {
  // Glob characters in names go into keys raw. Only lanes_pattern escapes the name, and its
  // trailing * stays a wildcard.
  const Queue odd("a*b [x]\\?", {"l:1"}, std::nullopt);
  EXPECT_EQ(odd.stream_key("l:1"), "tovik:a*b [x]\\?:queues:l:1");
  EXPECT_EQ(odd.data_key("*"), "tovik:a*b [x]\\?:task:data:*");
  EXPECT_EQ(odd.lanes_pattern(), "tovik:a\\*b \\[x\\]\\\\\\?:queues:*");

  // An empty queue name gives two colons in a row in every key.
  const Queue empty("", {"x"}, std::nullopt);
  EXPECT_EQ(empty.prefix(), "tovik:");
  EXPECT_EQ(empty.stream_key("x"), "tovik::queues:x");
}

TEST(Queue, LanesPatternEscapesTheQueueName) {
  const Queue q("a*b", {}, std::nullopt);
  EXPECT_EQ(q.lanes_pattern(), "tovik:a\\*b:queues:*");
}

TEST(Queue, NoLanesMeansTheDefaultLane) {
  // An empty lane list becomes the single lane "default", and its stream key maps back to it.
  const Queue q("q", {}, std::nullopt);
  EXPECT_EQ(q.lanes(), Lanes{"default"});
  EXPECT_EQ(q.lane_count(), 1u);
  const std::string* lane = q.lane_of_stream("tovik:q:queues:default");
  ASSERT_NE(lane, nullptr);
  EXPECT_EQ(*lane, "default");
}

TEST(Queue, KeepsLanesAndWeightsAsGiven) {
  const Queue q("q", {"high", "default", "low"}, Ints{5, 3, 1});
  EXPECT_EQ(q.lanes(), (Lanes{"high", "default", "low"}));
  EXPECT_EQ(q.lane_count(), 3u);
  EXPECT_EQ(q.weights(), (Ints{5, 3, 1}));
  EXPECT_EQ(Queue("q", {"a"}, std::nullopt).weights(), std::nullopt);
}

TEST(Queue, StreamKeysMapBackToTheirLane) {
  // A lane listed twice still maps back correctly.
  const Queue q("q", {"high", "default", "high"}, std::nullopt);
  for (const std::string lane : {"high", "default"}) {
    const std::string* got = q.lane_of_stream(q.stream_key(lane));
    ASSERT_NE(got, nullptr) << lane;
    EXPECT_EQ(*got, lane);
  }
  // The key must be exactly this queue's stream prefix followed by a listed lane. A delayed key,
  // another queue, a trailing colon or a truncated lane name gives nullptr.
  const std::string not_streams[] = {
      "",
      "tovik:q:queues:low",
      q.delayed_key("high"),
      "tovik:other:queues:high",
      "tovik:q:queues:high:",
      "tovik:q:queues:hig",
  };
  for (const auto& key : not_streams) EXPECT_EQ(q.lane_of_stream(key), nullptr) << key;
}

TEST(Queue, LaneIndexIsTheFirstPositionOrZero) {
  // Returns the first position of a repeated lane. An unknown or empty name gives 0, the same as
  // the first lane.
  const Queue q("q", {"high", "default", "high", "low"}, std::nullopt);
  EXPECT_EQ(q.lane_index("high"), 0u);
  EXPECT_EQ(q.lane_index("default"), 1u);
  EXPECT_EQ(q.lane_index("low"), 3u);
  EXPECT_EQ(q.lane_index("missing"), 0u);
  EXPECT_EQ(q.lane_index(""), 0u);
}

TEST(Queue, CompletionKeepsAnyResultLifetimeWithinWhatTheServerAccepts) {
  const Queue q("q", {}, std::nullopt);
  const StreamMessage m{"1-0", "t", "default", 0};
  Queue::Finish f;
  f.result = "r";
  f.now_ms = 1'700'000'000'000;
  // An int64-max TTL is written as 2^57 = 144115188075855872. The next word is now_ms plus that:
  // 1,700,000,000,000 + 144115188075855872 = 144116888075855872.
  f.result_ttl_ms = std::numeric_limits<std::int64_t>::max();
  // 2^57 ms: the server adds its clock to it without overflow, and so does
  // the results index score.
  EXPECT_EQ(q.complete_writes(m, f).words(),
            (std::vector<std::string>{"c", "144115188075855872", "144116888075855872", "r"}));
}

TEST(Queue, AWorkflowsJobCompletesWithItsPlaceUnlessItDies) {
  const Queue q("q", {}, std::nullopt);
  const StreamMessage m{"1-0", "t", "default", 0};
  Queue::Finish f;
  f.result = "r";
  f.now_ms = 1000;
  f.result_ttl_ms = 5000;
  f.step = "1 0 2 F";
  // With a step set, the first word is "C", and now_ms and the step follow the result. 6000 is
  // now_ms 1000 plus the TTL 5000.
  EXPECT_EQ(q.complete_writes(m, f).words(), (std::vector<std::string>{"C", "5000", "6000", "r", "1000", "1 0 2 F"}));
  // A dead job moves its workflow nothing: its replay will.
  f.dead = true;
  f.payload = "p";
  EXPECT_EQ(q.complete_writes(m, f).words(), (std::vector<std::string>{"x", "5000", "6000", "r", "1000", "p"}));
}

TEST(Queue, ScriptsCarryTheirTextsAndDigestsInOrder) {
  const Queue q("q", {}, std::nullopt);
  const auto& s = q.scripts();
  // The scripts that start, end or give back a run carry the run limits'
  // functions in front.
  const std::pair<const redis::Script*, std::string> slots[] = {
      {&s.stage, std::string(scripts::stage)},         {&s.stage_batch, std::string(scripts::stage_batch)},
      {&s.promote, std::string(scripts::promote)},     {&s.abort, script_text({scripts::limits, scripts::flow_step, scripts::abort})},
      {&s.dead_replay, std::string(scripts::dead_replay)}, {&s.purge_chunk, std::string(scripts::purge_chunk)},
      {&s.reclaim, std::string(scripts::reclaim)},     {&s.put_back, script_text({scripts::limits, scripts::put_back})},
      {&s.settle_batch, script_text({scripts::limits, scripts::flow_step, scripts::stream_fence, scripts::settle_batch})},
      {&s.pickup_batch, script_text({scripts::limits, scripts::stream_fence, scripts::pickup_batch})},
      {&s.debounce, std::string(scripts::debounce)},   {&s.limit_uses, std::string(scripts::limit_uses)},
      {&s.flow_start, std::string(scripts::flow_start)}, {&s.flow_read, std::string(scripts::flow_read)},
  };
  // Digests are collected so the end of the test can check that no two scripts share one.
  std::vector<std::string> digests;
  for (const auto& [script, text] : slots) {
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(script->text(), text);
    const std::string& sha = script->sha();
    // Each digest is 40 lowercase hex characters equal to the SHA-1 of the script's full text, so
    // it matches what the server computes for the same source.
    EXPECT_EQ(sha.size(), 40u) << sha;
    EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
    EXPECT_EQ(sha, redis::sha1_hex(text));
    digests.push_back(sha);
  }
  // After sorting, equal digests sit next to each other, so adjacent_find finds any duplicate.
  std::sort(digests.begin(), digests.end());
  EXPECT_EQ(std::adjacent_find(digests.begin(), digests.end()), digests.end()) << "two scripts share a text";
}

}  // namespace
}  // namespace tovik::queue
