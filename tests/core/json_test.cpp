// The strict reader: what it refuses, what it keeps, and that its errors
// point at the offending member.

#include "core/json.hpp"

#include <algorithm>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"

namespace kelvo::json {
namespace {

using ::testing::HasSubstr;

// A failed parse is reported with EXPECT, which lets the test run on, so a null document stands in
// and the caller's dereference stays valid. The checks that follow then fail on a null root.
Document parsed(std::string_view text) {
  auto d = parse(text);
  EXPECT_TRUE(d.has_value()) << (d.has_value() ? "" : d.error().message);
  return d.has_value() ? *d : *parse("null");
}

// The counterpart of parsed. When the text is wrongly accepted the result is an empty string, so a
// caller's HasSubstr check fails as well instead of reading an error that is not there.
std::string error_of(std::string_view text, Limits limits = {}) {
  auto d = parse(text, limits);
  EXPECT_FALSE(d.has_value()) << "accepted: " << text;
  return d.has_value() ? "" : d.error().message;
}

TEST(JsonParse, RefusesWhatStrictJsonForbids) {
  struct Case {
    std::string text;
    std::string expect;
  };
  // The byte-order mark has a message of its own, while the other rows share the general syntax
  // refusal. An empty text is not a document, and the byte 0xFF can never occur in UTF-8, not even
  // inside a string.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{} x", "not valid"},
      {"{}{}", "not valid"},
      {"[1,]", "not valid"},
      {"{\"a\":1,}", "not valid"},
      {"// c\n{}", "not valid"},
      {"{'a':1}", "not valid"},
      {"", "not valid"},
      {"\"\xff\"", "not valid"},
      {"NaN", "not valid"},
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c.text), HasSubstr(c.expect)) << c.text;
  // Trailing white space is part of JSON text.
  EXPECT_TRUE(parse("{} \n\t").has_value());
}

TEST(JsonParse, SizeCapIsCheckedBeforeParsing) {
  // Garbage over the cap is refused for its size, not for its syntax: the
  // parser never saw it.
  std::string big(101, '!');
  // 101 bytes against a cap of 100. The message must name the cap, which a syntax error on the
  // first '!' would not do.
  EXPECT_THAT(error_of(big, Limits{.max_bytes = 100}), HasSubstr("more than the 100 allowed"));
  // Two quotes and 98 letters make exactly 100 bytes, so the cap is inclusive: a text as long as
  // the limit is still accepted.
  std::string exact = "\"" + std::string(98, 'a') + "\"";
  EXPECT_TRUE(parse(exact, Limits{.max_bytes = 100}).has_value());
}

TEST(JsonParse, DepthCap) {
  // nested(3) gives "[[[]]]": n openers followed by n closers.
  auto nested = [](std::size_t n) { return std::string(n, '[').append(n, ']'); };
  EXPECT_TRUE(parse(nested(10), Limits{.max_depth = 10}).has_value());
  EXPECT_THAT(error_of(nested(11), Limits{.max_depth = 10}), HasSubstr("deeper than 10"));
  // Objects count as levels just as arrays do, and the empty innermost one counts too: the root,
  // "a", "b" and "c" make four levels against a cap of three.
  EXPECT_THAT(error_of("{\"a\":{\"b\":{\"c\":{}}}}", Limits{.max_depth = 3}), HasSubstr("deeper than 3"));
  // The default cap stops a hostile document long before the stack would.
  EXPECT_THAT(error_of(std::string(100000, '[')), HasSubstr("deeper than"));
}

TEST(JsonRecord, DuplicateRefusedInRecordButMapKeepsLast) {
  // A repeated name does not fail the parse. The refusal comes only when the object is read as a
  // record, so the same document can serve both readings below.
  auto doc = parsed(R"({"a":1,"b":2,"a":3})");
  auto rec = doc.root().as_record();
  ASSERT_FALSE(rec.has_value());
  EXPECT_THAT(rec.error().message, HasSubstr("\"a\" more than once"));

  auto map = doc.root().as_map();
  ASSERT_TRUE(map.has_value());
  // Three members are written but two names remain. "a" keeps its first position, ahead of "b",
  // and takes its last value, 3.
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[0].first, "a");
  EXPECT_EQ(*(*map)[0].second.as_u64(), 3u);
  EXPECT_EQ((*map)[1].first, "b");
}

TEST(JsonRecord, NestedDuplicateNamesItsPointerAndSparesSiblings) {
  auto doc = parsed(R"({"libraries":[{"name":"x"},{"name":"y","name":"z"}],"ok":{"v":1}})");
  auto top = doc.root().as_record();
  ASSERT_TRUE(top.has_value()) << top.error().message;
  // The top object reads as a record although an object two levels below it has a repeat: a
  // refusal belongs to the object that holds the repeat, not to its ancestors.
  auto libs = top->req_array("libraries");
  ASSERT_TRUE(libs.has_value());
  EXPECT_TRUE((*libs)[0].as_record().has_value());
  auto bad = (*libs)[1].as_record();
  ASSERT_FALSE(bad.has_value());
  // The pointer counts array elements from zero, so the second library is /libraries/1.
  EXPECT_THAT(bad.error().message, HasSubstr("/libraries/1"));
  EXPECT_TRUE(top->req_record("ok").has_value());
}

TEST(JsonRecord, DuplicateMarksSurviveTheTreeGrowing) {
  // Members added after a marked object make its parent grow and move; the
  // mark must still find the object, and only that one.
  std::string text = R"({"first":{"d":1,"d":2},"list":[)";
  // Doubled braces are literal ones in a format string, so each round appends an object such as
  // {"i":0} and a comma. The comma after the last of them leads into the marked object added next.
  for (int i = 0; i < 100; ++i) text += fmt::format(R"({{"i":{}}},)", i);
  text += R"({"e":1,"e":1}])";
  // A hundred more members at the top level, after both marked objects, so the root grows on while
  // "first" and "list" already hold marks.
  for (int i = 0; i < 100; ++i) text += fmt::format(R"(,"m{}":{{"v":{}}})", i, i);
  text += "}";
  auto doc = parsed(text);
  auto top = *doc.root().as_record();
  EXPECT_FALSE(top.req_record("first").has_value());
  auto list = *top.req_array("list");
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(list[i].as_record().has_value()) << i;
  // The hundred clean elements take indices 0 to 99, so the one with the repeated "e" is at 100.
  EXPECT_FALSE(list[100].as_record().has_value());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(top.req_record(fmt::format("m{}", i)).has_value()) << i;
}

TEST(JsonRecord, ReplacedDuplicateValueLeavesNoStaleMark) {
  // The first "a" holds an object with a duplicate; it is replaced by a clean
  // object, which must read as a record (no mark left behind on a reused
  // address).
  for (int i = 0; i < 50; ++i) {
    auto doc = parsed(R"({"a":{"x":1,"x":2},"a":{"y":1}})");
    auto map = doc.root().as_map();
    ASSERT_TRUE(map.has_value());
    // The map has one entry, for "a", and its value is the second object, which has only "y". If a
    // mark from the first object had stuck, this reading would be refused.
    auto inner = (*map)[0].second.as_record();
    ASSERT_TRUE(inner.has_value()) << inner.error().message;
    EXPECT_EQ(*inner->req_u64("y"), 1u);
  }
}

TEST(JsonRecord, TwoMemberObjectsCompareWholeNames) {
  // Names that agree in length and their first eight bytes differ further
  // on; the same name twice is refused whatever its length.
  struct Case {
    const char* text;
    bool record;
  };
  // "hash_of_a" and "hash_of_b" are both nine bytes long and share the eight bytes "hash_of_", so
  // only the ninth tells them apart. "sha1" is shorter than eight bytes, and an empty name can
  // repeat like any other. In the last row the repeat lies in the nested object, so the outer one
  // still reads as a record.
  for (const Case& c : {Case{R"({"hash_of_a":1,"hash_of_b":2})", true},
                        Case{R"({"hash_of_a":1,"hash_of_a":2})", false},
                        Case{R"({"sha1":1,"sha2":2})", true},
                        Case{R"({"":1,"":2})", false},
                        Case{R"({"minecraft/sounds/x.ogg":{"h":1,"h":2},"minecraft/sounds/y.ogg":{}})", true}}) {
    SCOPED_TRACE(c.text);
    auto doc = parsed(c.text);
    EXPECT_EQ(doc.root().as_record().has_value(), c.record);
  }
}

TEST(JsonRecord, DuplicateFoundInLargeObject) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += fmt::format("\"k{}\":{},", i, i);
  // The loop leaves a trailing comma, and this member completes the text: 201 members in all, with
  // "k150" first at index 150 and again at the very end.
  text += "\"k150\":0}";
  auto doc = parsed(text);
  auto rec = doc.root().as_record();
  ASSERT_FALSE(rec.has_value());
  EXPECT_THAT(rec.error().message, HasSubstr("\"k150\""));
  auto map = doc.root().as_map();
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), 200u);
  // The repeat at the end overwrites the value in place: the entry stays at index 150 but now
  // holds 0 instead of 150.
  EXPECT_EQ(*(*map)[150].second.as_u64(), 0u);
}

TEST(JsonRecord, LargeObjectsFindRepeatsInAnyOrder) {
  // Names as written in the JSON text (escapes included); an object of more
  // than a few members, in increasing order or not, with a repeat anywhere.
  auto run = [](int n, const char* format) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(fmt::format(fmt::runtime(format), i));
    return names;
  };
  // Takes the list by value, so the shared lists stay unchanged between cases. The new name goes
  // in front of index at, and an index equal to the size appends it.
  auto with = [](std::vector<std::string> names, std::size_t at, std::string name) {
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(at), std::move(name));
    return names;
  };
  auto reversed = [](std::vector<std::string> names) {
    std::reverse(names.begin(), names.end());
    return names;
  };
  // Forty names, 000 to 039. The zero padding makes byte order agree with number order; without it
  // "10" would sort before "2".
  const auto sorted = run(40, "minecraft/sounds/{:03}.ogg");
  // Twenty names that sort before both "b" and "minecraft". They make the tail cases large
  // objects, and the names under test extend the order or break it.
  const auto fill = run(20, "a-{:02}");
  auto tail = [&](std::initializer_list<std::string> more) {
    auto names = fill;
    names.insert(names.end(), more);
    return names;
  };
  struct Case {
    std::vector<std::string> names;
    bool record;
  };
  const Case cases[] = {
      {sorted, true},
      {with(sorted, 21, "minecraft/sounds/020.ogg"), false},  // beside its twin
      {with(sorted, 40, "minecraft/sounds/000.ogg"), false},  // the first again, last
      {with(sorted, 9, "minecraft/sounds/008.ogg"), false},   // before the order is known
      {with(sorted, 40, "minecraft/sounds/000.og"), true},    // out of order, new
      {reversed(sorted), true},
      {with(reversed(sorted), 30, "minecraft/sounds/039.ogg"), false},
      // Same first eight bytes, lengths apart; NUL bytes are name bytes.
      {tail({"minecraft", "minecraft/", "minecraft/a", "minecraft/a/b"}), true},
      {tail({"b", "b\\u0000", "b\\u0000\\u0000", "b\\u0001"}), true},
      {tail({"b", "b\\u0000", "b\\u0000"}), false},
      {tail({"b\\u0000", "b"}), true},
  };
  for (const Case& c : cases) {
    std::string text = "{";
    // The value of each member is its index, and the comma goes before every member but the first.
    for (std::size_t i = 0; i < c.names.size(); ++i) text += fmt::format("{}\"{}\":{}", i ? "," : "", c.names[i], i);
    text += "}";
    SCOPED_TRACE(text);
    auto doc = parsed(text);
    EXPECT_EQ(doc.root().as_record().has_value(), c.record);
    // The list of repeated names must agree with the record reading: empty exactly when the object
    // is accepted.
    EXPECT_EQ(doc.root().repeated_names().empty(), c.record);
    // A map keeps every distinct name once, with its last value.
    EXPECT_EQ(doc.root().as_map()->size(), c.names.size() - (c.record ? 0 : 1));
  }
}

TEST(JsonTypes, UnsignedHasNoSignFractionOrExponent) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The first row ends with the largest 64-bit value, 2^64 - 1. "-0" is refused although its value
  // is zero, and "1.0" and "1e3" although they are whole, because the literal decides.
  const Case cases[] = {
      {"0", true},   {"42", true},  {"18446744073709551615", true},
      {"-1", false}, {"-0", false}, {"1.5", false},
      {"1.0", false}, {"1e3", false}, {"1E2", false},
      {"18446744073709551616", false},  // past 64 bits becomes a float
      {"\"1\"", false}, {"true", false}, {"null", false},
  };
  for (const auto& c : cases) {
    // The number is placed under a member so that the error has a pointer to name, which the
    // checks below look for.
    auto doc = parsed("{\"n\":" + c.text + "}");
    auto rec = doc.root().as_record();
    ASSERT_TRUE(rec.has_value());
    auto v = rec->req_u64("n");
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (!v.has_value()) {
      EXPECT_THAT(v.error().message, HasSubstr("/n"));
      EXPECT_THAT(v.error().message, HasSubstr("unsigned integer"));
    }
  }
}

TEST(JsonTypes, RangeChecks) {
  // Pairs of the largest value each width holds and the one just above it: 255 and 256, 65535 and
  // 65536, 4294967295 and 4294967296.
  auto doc = parsed(R"({"a":255,"b":256,"c":65535,"d":65536,"e":4294967295,"f":4294967296})");
  auto r = *doc.root().as_record();
  EXPECT_EQ(*r.req_u8("a"), 255);
  ASSERT_FALSE(r.req_u8("b").has_value());
  EXPECT_THAT(r.req_u8("b").error().message, HasSubstr("/b is 256, more than the largest allowed, 255"));
  EXPECT_EQ(*r.req_u16("c"), 65535);
  EXPECT_FALSE(r.req_u16("d").has_value());
  EXPECT_EQ(*r.req_u32("e"), 4294967295u);
  EXPECT_FALSE(r.req_u32("f").has_value());
}

TEST(JsonTypes, SignedAndAnyNumber) {
  auto doc = parsed(R"({"neg":-5,"pos":7,"big":9223372036854775808,"f":1.5,"z":-0})");
  auto r = *doc.root().as_record();
  EXPECT_EQ(*r.req_i64("neg"), -5);
  EXPECT_EQ(*r.req_i64("pos"), 7);
  EXPECT_EQ(*r.req_i64("z"), 0);
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
  EXPECT_FALSE(r.req_i64("big").has_value());
  EXPECT_FALSE(r.req_i64("f").has_value());
  EXPECT_DOUBLE_EQ(*r.req_number("f"), 1.5);
  // The number reading takes integers as well as fractions, so only the narrower readings depend
  // on how the literal is written.
  EXPECT_DOUBLE_EQ(*r.req_number("neg"), -5.0);
}

// Numbers whose reading depends on the literal, not only on its value: each
// keeps the type its literal gives, wherever it sits in the document.
TEST(JsonTypes, NumberTypeFollowsTheLiteral) {
  struct Case {
    std::string text;
    bool as_u64;
    bool as_i64;
  };
  // From 0 to 2^63 - 1 without a sign both readings work. From 2^63 on only the unsigned one does,
  // and a minus sign, even on zero, leaves only the signed one. A fraction, an exponent or a value
  // past 64 bits rules out both.
  const Case cases[] = {
      {"0", true, true},
      {"-0", false, true},
      {"1", true, true},
      {"1.0", false, false},
      {"-0.0", false, false},
      {"-0e0", false, false},
      {"9223372036854775807", true, true},
      {"9223372036854775808", true, false},
      {"-9223372036854775808", false, true},
      {"-9223372036854775809", false, false},   // past 64 bits: a number with a fraction
      {"18446744073709551616", false, false},
      {"123456789012345678901234567890", false, false},
  };
  for (const auto& c : cases) {
    // Alone, and inside a larger document with strings that look like "-0".
    for (const std::string& text : {"{\"n\":" + c.text + "}",
                                    "{\"d\":\"2023-07-01\",\"s\":\"a-0\",\"l\":[1,2.5,-3],\"n\":" + c.text + "}"}) {
      auto doc = parsed(text);
      auto rec = doc.root().as_record();
      ASSERT_TRUE(rec.has_value()) << text;
      EXPECT_EQ(rec->req_u64("n").has_value(), c.as_u64) << text;
      EXPECT_EQ(rec->req_i64("n").has_value(), c.as_i64) << text;
      // Whatever the two integer readings say, the value must still be available as a plain
      // number.
      EXPECT_TRUE(rec->req_number("n").has_value()) << text;
    }
  }
  auto big = parsed("[18446744073709551616,-9223372036854775809]");
  // 2^64 is exactly representable as a double. The next value, -(2^63 + 1), is not and rounds to
  // -2^63, as does the literal it is compared with.
  EXPECT_DOUBLE_EQ(*big.root().as_array()->at(0).as_number(), 18446744073709551616.0);
  EXPECT_DOUBLE_EQ(*big.root().as_array()->at(1).as_number(), -9223372036854775809.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(*parsed("[-0.0]").root().as_array()->at(0).as_number()));
}

TEST(JsonParse, RefusesBrokenStringsAndNames) {
  // The first literal is split after \x01 because a hex escape in C++ takes all the hex digits
  // that follow, and "b" is one. JSON has no \x escape, a high surrogate must come before its low
  // one, and 0xC3 needs a continuation byte, which 0x28 is not.
  const std::string cases[] = {
      std::string("[\"a\x01" "b\"]"),  // a raw control character
      "[\"a\tb\"]",
      "[\"\\ud800\"]",              // a lone surrogate
      "[\"\\udc00\\ud800\"]",
      "[\"\\x41\"]",
      "{\"\xc3\x28\":1}",           // invalid UTF-8 in a name
      "[\"\xed\xa0\x80\"]",         // an encoded surrogate
      "[tru]",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[1e]",
      "{\"a\" 1}",
      "[1] [2]",
  };
  for (const auto& c : cases) EXPECT_THAT(error_of(c), HasSubstr("not valid")) << c;
}

TEST(JsonRecord, EscapedNamesAreTheSameName) {
  auto doc = parsed(R"({"a":1,"\u0061":2,"list":[{"k\/":1,"k/":2}]})");
  auto rec = doc.root().as_record();
  ASSERT_FALSE(rec.has_value());
  EXPECT_THAT(rec.error().message, HasSubstr("\"a\""));
  auto map = doc.root().as_map();
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map->at(0).second.as_u64(), 2u);
  auto list = *parsed(R"([{"k\/":1,"k/":2},{"k":"\u00e9\ud83d\ude00"}])").root().as_array();
  EXPECT_FALSE(list[0].as_record().has_value());
  EXPECT_EQ(*list[1].as_record()->req_string("k"), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonParse, DepthCapAtAnyDepthAndForMixedNesting) {
  // Alternates objects and arrays from the outside in, with each closer put in front of the
  // earlier ones so that they match in reverse. mixed(3) gives {"k":[{"k":1}]}; the number in the
  // middle adds no level.
  auto mixed = [](std::size_t n) {
    std::string open, close;
    for (std::size_t i = 0; i < n; ++i) {
      open += (i % 2) ? "[" : "{\"k\":";
      close.insert(0, (i % 2) ? "]" : "}");
    }
    return open + "1" + close;
  };
  for (std::size_t cap : {1u, 2u, 3u, 128u, 1500u, 3000u}) {
    EXPECT_TRUE(parse(mixed(cap), Limits{.max_depth = cap}).has_value()) << cap;
    // The space after the number in the expected text matters: without it a cap of 1 would also
    // match a message about 128 or 1500.
    EXPECT_THAT(error_of(mixed(cap + 1), Limits{.max_depth = cap}), HasSubstr(fmt::format("deeper than {} ", cap)))
        << cap;
  }
}

TEST(JsonRecord, RequiredOptionalAndNull) {
  auto doc = parsed(R"({"s":"x","n":null,"b":true,"list":["a",1]})");
  auto r = *doc.root().as_record();
  EXPECT_EQ(*r.req_string("s"), "x");
  // has treats a null member like a missing one, and the optional readers do the same: they
  // succeed and hold nothing.
  EXPECT_FALSE(r.has("n"));
  EXPECT_FALSE(r.has("missing"));
  EXPECT_EQ(*r.opt_string("n"), std::nullopt);
  EXPECT_EQ(*r.opt_string("missing"), std::nullopt);
  // Two dereferences: the outer one takes the value out of the result, the inner one out of the
  // optional.
  EXPECT_EQ(**r.opt_bool("b"), true);
  // An optional member that is present must still have its type.
  EXPECT_FALSE(r.opt_string("b").has_value());
  auto missing = r.req_string("missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("/missing is required"));
  auto wrong = r.req_string("b");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "The JSON value at /b must be a string, not a boolean.");
  auto list = r.req_string_array("list");
  ASSERT_FALSE(list.has_value());
  // The refusal points at the offending element, here the number at index 1, and not at the list
  // as a whole.
  EXPECT_THAT(list.error().message, HasSubstr("/list/1 must be a string"));
}

// One row per presence rule and member state: what the reader gives, or
// the error it refuses with.
TEST(JsonRecord, PresenceRulesForMissingNullAndWrongType) {
  // One member for each state: a text, a null, a value of the wrong type and an empty text. "gone"
  // is left out to stand for a missing member.
  auto doc = parsed(R"({"s":"x","n":null,"b":true,"e":""})");
  auto r = *doc.root().as_record();
  using Read = std::function<Result<std::string>(const Record&, std::string_view)>;
  const Read required = [](const Record& rec, std::string_view k) { return rec.req_string(k); };
  // Turns an absent member into a visible marker, so that it can be told apart from a member
  // holding an empty string. An error is passed on unchanged.
  const Read optional = [](const Record& rec, std::string_view k) -> Result<std::string> {
    KELVO_ASSIGN_OR_RETURN(auto v, rec.opt_string(k));
    return v.value_or("<absent>");
  };
  const Read empty_when_missing = [](const Record& rec, std::string_view k) {
    return rec.string_or(k, "");
  };
  // loose_string gives an optional and no error, so a wrong type is indistinguishable from a
  // missing member: the boolean at "b" reads as absent.
  const Read loose = [](const Record& rec, std::string_view k) -> Result<std::string> {
    return rec.loose_string(k).value_or("<absent>");
  };
  // Rows point at the readers above, which have to live as long as the table. An empty error means
  // that the read must succeed, and so the row for "e" can expect an empty value.
  struct Case {
    const char* rule;
    const Read* read;
    std::string_view key;
    std::string value;  // empty with `error` set when refused
    std::string error;
  } cases[] = {
      {"required", &required, "s", "x", ""},
      {"required", &required, "e", "", ""},
      {"required", &required, "gone", "", "The JSON member /gone is required but missing."},
      {"required", &required, "n", "", "The JSON value at /n must be a string, not null."},
      {"required", &required, "b", "", "The JSON value at /b must be a string, not a boolean."},
      {"optional", &optional, "s", "x", ""},
      {"optional", &optional, "gone", "<absent>", ""},
      {"optional", &optional, "n", "<absent>", ""},
      {"optional", &optional, "b", "", "The JSON value at /b must be a string, not a boolean."},
      {"empty when missing", &empty_when_missing, "s", "x", ""},
      {"empty when missing", &empty_when_missing, "gone", "", ""},
      {"empty when missing", &empty_when_missing, "n", "", "The JSON value at /n must be a string, not null."},
      {"empty when missing", &empty_when_missing, "b", "", "The JSON value at /b must be a string, not a boolean."},
      {"loose", &loose, "s", "x", ""},
      {"loose", &loose, "gone", "<absent>", ""},
      {"loose", &loose, "n", "<absent>", ""},
      {"loose", &loose, "b", "<absent>", ""},
  };
  for (const auto& c : cases) {
    auto got = (*c.read)(r, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.rule << " " << c.key << ": " << got.error().message;
      EXPECT_EQ(*got, c.value) << c.rule << " " << c.key;
    } else {
      ASSERT_FALSE(got.has_value()) << c.rule << " " << c.key << " gave " << *got;
      EXPECT_EQ(got.error().message, c.error) << c.rule << " " << c.key;
    }
  }
  // contains asks only whether the name is there, so it is true for a null member where has is
  // false.
  EXPECT_TRUE(r.contains("n"));
  EXPECT_FALSE(r.has("n"));
  EXPECT_FALSE(r.contains("gone"));
}

TEST(JsonRecord, DefaultedMembersOfEveryKind) {
  auto doc = parsed(R"({"v":2,"list":["a"],"map":{"k":1,"k":2},"nul":null})");
  auto r = *doc.root().as_record();
  // A default replaces a missing member only. A null member, or one of the wrong type, is refused
  // and does not fall back to the default.
  EXPECT_EQ(*r.u8_or("v", 1), 2u);
  EXPECT_EQ(*r.u8_or("gone", 1), 1u);
  EXPECT_FALSE(r.u8_or("nul", 1).has_value());
  EXPECT_EQ(r.array_or("list", {})->size(), 1u);
  EXPECT_TRUE(r.array_or("gone", {})->empty());
  EXPECT_FALSE(r.array_or("nul", {}).has_value());
  EXPECT_FALSE(r.array_or("v", {}).has_value());
  // "map" repeats "k" and would be refused as a record. Read as a map it is accepted, because its
  // names are data.
  auto map = r.map_or("map", {});
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(*(*map)[0].second.as_u64(), 2u);  // a repeated name keeps the last value
  EXPECT_TRUE(r.map_or("gone", {})->empty());
  EXPECT_FALSE(r.map_or("nul", {}).has_value());
  EXPECT_EQ(*r.bool_or("gone", true), true);
  EXPECT_EQ(*r.string_array_or("list", {}), std::vector<std::string>{"a"});
}

TEST(JsonRecord, ReadEachAndReadMapStopAtTheFirstRefusal) {
  auto doc = parsed(R"({"items":[{"id":"a"},{"id":"b"}],"bad":[{"id":"a"},{"id":1}],
                        "byName":{"x":{"id":"1"},"y":{"id":"2"}}})");
  auto r = *doc.root().as_record();
  // record_of adapts a reader that wants a Record, so that read_each can apply it to array
  // elements and read_map to map values.
  auto read_id = record_of<std::string>([](const Record& rec) { return rec.req_string("id"); });
  auto ids = read_each<std::string>(*r.req_array("items"), read_id);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  auto bad = read_each<std::string>(*r.req_array("bad"), read_id);
  ASSERT_FALSE(bad.has_value());
  // The first element reads well and the second has a number for its id. The pointer joins the
  // list, the index and the member.
  EXPECT_THAT(bad.error().message, HasSubstr("/bad/1/id"));
  // The items are well-formed records; the refusal comes from the reader, which asks for a member
  // they do not have.
  auto not_records = read_each<std::string>(*r.req_array("items"), record_of<std::string>([](const Record& rec) {
    return rec.req_string("other");
  }));
  EXPECT_FALSE(not_records.has_value());
  auto by_name = read_map<std::string>(*r.req_map("byName"), read_id);
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->at("y"), "2");
}

TEST(JsonRecord, PointerEscapesSlashAndTilde) {
  auto doc = parsed(R"({"a/b":{"c~d":"x"}})");
  auto map = *doc.root().as_map();
  auto inner = *map[0].second.as_record();
  auto v = inner.req_u64("c~d");
  ASSERT_FALSE(v.has_value());
  // In a JSON pointer "/" within a name is written ~1 and "~" is written ~0. Otherwise the slash
  // in "a/b" would read as two steps.
  EXPECT_THAT(v.error().message, HasSubstr("/a~1b/c~0d"));
}

TEST(JsonRecord, RecordOrArrayReadsFieldsInOrder) {
  // The order matters for the array form: element 0 is read as "name", 1 as "size" and 2 as "url".
  constexpr std::string_view fields[] = {"name", "size", "url"};
  auto as_array = parsed(R"([["lib", 12, "https://x"], ["short", 3], [1, 2, 3, 4]])");
  auto items = *as_array.root().as_array();

  auto full = items[0].as_record_or_array(fields);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full->req_string("name"), "lib");
  EXPECT_EQ(*full->req_u64("size"), 12u);
  EXPECT_EQ(*full->req_string("url"), "https://x");
  EXPECT_FALSE(full->has("other"));

  // An array shorter than the field list is accepted and its remaining fields count as missing.
  // Errors then name the position, not the field: "url" of the second item is /1/2.
  auto shorter = items[1].as_record_or_array(fields);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_FALSE(shorter->has("url"));
  auto missing = shorter->req_string("url");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("/1/2"));

  // Four elements for three fields: the extra one has no name and the whole array is refused.
  EXPECT_FALSE(items[2].as_record_or_array(fields).has_value());
  auto wrong = items[1].as_record_or_array(fields)->req_u64("name");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().message, HasSubstr("/1/0 must be an unsigned integer"));

  // In the object form the members are found by name, so their order is free and "size" may be
  // left out until someone asks for it.
  auto as_object = parsed(R"({"url":"u","name":"n"})");
  auto rec = as_object.root().as_record_or_array(fields);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec->req_string("name"), "n");
  // The object form keeps the rule of as_record about repeated names.
  auto dup = parsed(R"({"name":"a","name":"b"})");
  EXPECT_FALSE(dup.root().as_record_or_array(fields).has_value());
  EXPECT_FALSE(parsed("\"x\"").root().as_record_or_array(fields).has_value());
}

TEST(JsonValue, OutlivesItsDocument) {
  std::optional<Value> kept;
  {
    auto doc = parsed(R"({"a":["x"]})");
    // The document ends with this block, so the value has to keep the parsed data alive by itself.
    kept = (*(*doc.root().as_record()).req_array("a"))[0];
  }
  EXPECT_EQ(*kept->as_string(), "x");
}

TEST(JsonValue, MembersNamesAndCopiesFollowTheReadingRules) {
  auto doc = parsed(R"({"b":1,"a":{"x":[1,-2,2.5,"s",null,true,-0]},"b":2})");
  auto root = doc.root();
  // A member as a map reads it: the last of a repeated name.
  EXPECT_EQ(*root.member("b")->as_u64(), 2u);
  EXPECT_FALSE(root.member("gone").has_value());
  // "x" is an array. Asking it for a member gives nothing instead of an error, so a chain of
  // lookups has to be checked at its end.
  EXPECT_FALSE(root.member("a")->member("x")->member("y").has_value());  // not an object
  // A copy keeps member order and the last value of a repeated name, and each
  // number its literal's type.
  EXPECT_EQ(to_compact(root.to_json()), R"({"b":2,"a":{"x":[1,-2,2.5,"s",null,true,0]}})");
  auto x = root.member("a")->member("x")->to_json();
  EXPECT_TRUE(x[6].is_number_integer() && !x[6].is_number_unsigned());
  EXPECT_TRUE(x[0].is_number_unsigned());
  EXPECT_EQ(to_compact(doc.json()), to_compact(root.to_json()));
  // The old node view agrees with the copy, node by node.
  EXPECT_EQ(root.member("a")->raw(), root.member("a")->to_json());
  auto rec = *root.member("a")->as_record();
  EXPECT_EQ(rec.member_names(), std::vector<std::string>{"x"});
  constexpr std::string_view fields[] = {"p", "q", "r"};
  // Two elements for three fields. Only the names that have an element are listed, so "r" does not
  // appear.
  auto short_form = *parsed(R"([["one", 2]])").root().as_array()->at(0).as_record_or_array(fields);
  EXPECT_EQ(short_form.member_names(), (std::vector<std::string>{"p", "q"}));
}

TEST(JsonValue, PointersNameTheWayDown) {
  auto doc = parsed(R"({"a":[{"k":0},{"k/~":[[],[{"z":"v"}]]}],"b":{}})");
  auto top = *doc.root().as_record();
  // The way down is "a", index 1, member "k/~", then index 1 again. That last array holds the
  // object whose pointer is checked next.
  auto inner = *(*(*(*top.req_array("a"))[1].as_record()).req_array("k/~"))[1].as_array();
  EXPECT_EQ(inner[0].pointer(), "/a/1/k~1~0/1/0");
  auto v = (*inner[0].as_record()).req_u64("z");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message,
            "The JSON value at /a/1/k~1~0/1/0/z must be an unsigned integer (no sign, fraction or exponent), "
            "not a string.");
  // The root's pointer is the empty string, so a member's pointer begins with the slash before its
  // name.
  EXPECT_EQ(doc.root().pointer(), "");
  EXPECT_EQ((*top.req_record("b")).pointer(), "/b");
}

TEST(JsonTypes, MinusZeroLookalikesInTextsKeepEveryType) {
  // Texts that hold "-0" next to a separator send the document the slow
  // way; the answer must not change.
  for (std::string_view text : {R"({"s":"x: -0,","n":-0,"u":3})", R"({"s":"x: -0,","n":-1,"u":3})",
                                R"({"s":"[-0]","n":-1,"u":3})"}) {
    auto rec = *parsed(text).root().as_record();
    // The value begins at offset 6, after the six characters {"s":" and runs to the next quote.
    // The expected text is cut from the source itself, as none of the rows has an escape in it.
    EXPECT_EQ(*rec.req_string("s"), text.substr(6, text.find('"', 6) - 6)) << text;
    EXPECT_FALSE(rec.req_u64("n").has_value()) << text;
    EXPECT_TRUE(rec.req_i64("n").has_value()) << text;
    EXPECT_EQ(*rec.req_u64("u"), 3u) << text;
  }
}

TEST(JsonTypes, MinusZeroIsFoundWhereverItSits) {
  // The search for -0 reads the text in blocks: the literal at every place
  // of a block and across the end of one, among look-alikes that are other
  // numbers or texts, keeps its type.
  for (std::size_t pad = 0; pad < 80; ++pad) {
    // Up to 79 spaces push the real -0 through 80 successive offsets. Counting elements, the date
    // is 0, -0.5 is 1, -0e1 is 2 and the string "-0" is 3, so the literal is always element 4 and
    // the 1 after it element 5.
    const std::string text = "[\"2023-07-01\",-0.5,-0e1,\"-0\"," + std::string(pad, ' ') + "-0,1]";
    SCOPED_TRACE(text);
    auto list = *parsed(text).root().as_array();
    EXPECT_FALSE(list[4].as_u64().has_value());
    EXPECT_EQ(*list[4].as_i64(), 0);
    EXPECT_EQ(*list[5].as_u64(), 1u);
  }
}

TEST(JsonWrite, OrderedCompactAndPretty) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array({true, nullptr});
  j["mid"] = "é";
  EXPECT_EQ(to_compact(j), R"({"zeta":1,"alpha":[true,null],"mid":"é"})");
  // The writer puts no newline at the end, indents by two spaces and leaves "é" as UTF-8 rather
  // than escaping it.
  EXPECT_EQ(to_pretty(j), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ],\n  \"mid\": \"é\"\n}");
  // Invalid UTF-8 never throws out of the writer.
  Json bad = std::string("a\xff");
  // The stray byte 0xFF is replaced by EF BF BD, which is U+FFFD, the replacement character.
  EXPECT_EQ(to_compact(bad), "\"a\xEF\xBF\xBD\"");
  // Reading back keeps member order.
  auto doc = parsed(to_compact(j));
  EXPECT_EQ(to_compact(doc.json()), to_compact(j));
}

// Texts of a megabyte and more are parsed into buffers that are reused once
// their document ends; every rule holds for them as for small ones.
std::string large_text(std::string_view value) {
  // Fills an array until the text passes one megabyte by 4096 bytes, then puts the value under
  // test last, so it is read after all the filler.
  std::string text = R"({"fill":[)";
  // "size" is the index plus one, so the last entry's size equals the number of entries. The
  // caller uses this to check that the array is complete.
  for (int i = 0; text.size() < (1u << 20) + 4096; ++i)
    text += fmt::format(R"({}{{"id":"entry-{}","size":{},"ok":true}})", i ? "," : "", i, i + 1);
  return text.append(R"(],"value":)").append(value).append("}");
}

TEST(JsonLargeText, KeepsEveryRule) {
  struct Case {
    std::string value;
    std::function<void(const Value&)> check;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})",
       [](const Value& v) {
         EXPECT_FALSE(v.as_record().has_value());
         EXPECT_EQ(*v.member("a")->as_u64(), 3u);
       }},
      {"-0",
       [](const Value& v) {
         EXPECT_FALSE(v.as_u64().has_value());
         EXPECT_EQ(*v.as_i64(), 0);
       }},
      {"[0,-0]", [](const Value& v) { EXPECT_FALSE((*v.as_array())[1].as_u64().has_value()); }},
      {"18446744073709551616",
       [](const Value& v) {
         EXPECT_FALSE(v.as_u64().has_value());
         EXPECT_DOUBLE_EQ(*v.as_number(), 18446744073709551616.0);
       }},
      {R"({"minecraft/sounds/a.ogg":1,"minecraft/sounds/b.ogg":2,"":3})",
       [](const Value& v) { EXPECT_TRUE(v.as_record().has_value()); }},
      {R"("2023-07-01T10:00:00-05:00")", [](const Value& v) { EXPECT_EQ(*v.as_string(), "2023-07-01T10:00:00-05:00"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto doc = parsed(large_text(c.value));
    auto root = *doc.root().as_record();
    c.check(*root.req("value"));
    auto fill = *root.req_array("fill");
    // For an array of n entries the last one must hold n; a lost or extra element would break the
    // match.
    EXPECT_EQ(*(*fill.back().as_record()).req_u64("size"), fill.size());
  }
  EXPECT_THAT(error_of(large_text("1") + " x"), HasSubstr("not valid"));
  EXPECT_THAT(error_of("\xEF\xBB\xBF" + large_text("1")), HasSubstr("byte-order mark"));
  // The root object and twenty arrays make 21 levels, over the cap of 16. The filler goes only
  // three levels deep, so it cannot be what trips the cap.
  EXPECT_THAT(error_of(large_text(std::string(20, '[') + std::string(20, ']')), Limits{.max_depth = 16}),
              HasSubstr("deeper than 16"));
}

TEST(JsonLargeText, DocumentsStayIntactWhileOthersReuseBuffers) {
  auto text_a = large_text(R"("A")");
  auto a = parse(text_a);
  ASSERT_TRUE(a.has_value());
  // A full copy as text, taken before any other large document exists, so that a later change
  // anywhere in the tree shows up in the comparison at the end.
  const std::string a_before = to_compact(a->root().to_json());
  // A value keeps its document's buffers even when the document is gone.
  std::optional<Value> kept;
  {
    // b ends with this block while a value from inside it is kept. Its buffers must not be handed
    // to the documents parsed in the loop.
    auto b = parsed(large_text(R"({"b":"B"})"));
    kept = b.root().member("value")->member("b");
  }
  for (int round = 0; round < 4; ++round) {
    // Parsed and ended here and on another thread, in both orders.
    auto c = parsed(large_text(fmt::format(R"("C{}")", round)));
    // d is parsed and released on the other thread. e, below, is parsed there but released here at
    // the end of the round. Each thread is joined at once, so nothing runs at the same time.
    std::thread([&] { auto d = parsed(large_text(R"("D")")); }).join();
    std::optional<Document> e;
    std::thread([&] { e = parsed(large_text(R"("E")")); }).join();
    // c has been alive while d came and went and e was parsed, so reading it now shows whether
    // either wrote into its buffers.
    EXPECT_EQ(*c.root().member("value")->as_string(), fmt::format("C{}", round));
    EXPECT_EQ(*e->root().member("value")->as_string(), "E");
  }
  EXPECT_EQ(*kept->as_string(), "B");
  EXPECT_EQ(to_compact(a->root().to_json()), a_before);
  // A small text after a large one is read the same.
  EXPECT_EQ(*parsed(R"({"v":-0})").root().member("v")->as_i64(), 0);
}

TEST(JsonFile, ParseFileUsesTheCappedReader) {
  kelvo::testing::TempDir dir;
  auto good = dir.write("a.json", R"({"x":1})");
  auto doc = parse_file(good);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*(*doc->root().as_record()).req_u64("x"), 1u);

  // 202 bytes of valid JSON, as leading spaces are allowed, so only the size can be the reason for
  // the refusal.
  auto big = dir.write("big.json", std::string(200, ' ') + "{}");
  auto r = parse_file(big, Limits{.max_bytes = 100});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("too large"));

  // The link leads to a file that was just read without trouble. It is the link itself that is
  // refused.
  std::filesystem::create_symlink(good, dir / "link.json");
  EXPECT_FALSE(parse_file(dir / "link.json").has_value());
  EXPECT_FALSE(parse_file(dir / "none.json").has_value());

  auto broken = dir.write("bad.json", "{\"x\":");
  auto b = parse_file(broken);
  ASSERT_FALSE(b.has_value());
  // A syntax error alone would not say which file it came from, so the message has to carry the
  // file's name.
  EXPECT_THAT(b.error().message, HasSubstr("bad.json"));
}

}  // namespace
}  // namespace kelvo::json

namespace kelvo::json {
namespace {

TEST(RecordOfFields, RefusesOnlyARepeatOfAListedMember) {
  // "extra" is repeated and "id" is not. The same object is then read with two different lists,
  // and as a plain record, which checks all names.
  auto doc = parse(R"({"id":1,"extra":1,"extra":2})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->root().as_record_of({"id"}).has_value());
  EXPECT_FALSE(doc->root().as_record_of({"id", "extra"}).has_value());
  EXPECT_FALSE(doc->root().as_record().has_value());
  auto list = parse("[1]");
  ASSERT_TRUE(list.has_value());
  // Listing the fields relaxes only the check for repeats; a value that is not an object is still
  // refused.
  EXPECT_FALSE(list->root().as_record_of({"id"}).has_value());
}

}  // namespace
}  // namespace kelvo::json
