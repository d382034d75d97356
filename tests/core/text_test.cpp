// The shared text helpers: ASCII folding and trimming that never touch other
// bytes, Unicode white space, splitting and replacing, and the two ways
// ill-formed UTF-8 is handled.

#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::text {
namespace {

using Pieces = std::vector<std::string_view>;

// A few Unicode spaces in UTF-8.
constexpr std::string_view kNoBreakSpace = "\xC2\xA0";      // U+00A0
constexpr std::string_view kIdeographic = "\xE3\x80\x80";   // U+3000
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";  // U+2028
constexpr std::string_view kZeroWidth = "\xE2\x80\x8B";     // U+200B, not white space

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

TEST(AsciiFolding, OnlyAsciiCapitalsChange) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"Content-Length", "content-length"},
      {"HTTPS", "https"},
      {"already lower 123", "already lower 123"},
      {"@[`{", "@[`{"},                            // the bytes beside A–Z and a–z
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // "ÉTÉ": É stays
      {"A\xFF" "B", "a\xFF" "b"},                  // ill-formed bytes pass through
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('[') == '[');
}

TEST(AsciiFolding, IequalsIgnoresOnlyAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Release", "release", true},
      {"ALLOW", "allow", true},
      {"allow", "allow ", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é differ outside ASCII
      {"[", "{", false},                // not letters, so never folded
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  static_assert(ascii_iequals("Http", "hTTP"));
}

TEST(AsciiDigits, DecimalNumbersOfDigitsOnlyThatFit64Bits) {
  struct Case {
    std::string_view in;
    bool digits;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", true, std::nullopt},  // one past the largest
      {"", false, std::nullopt},
      {"+1", false, std::nullopt},
      {"-1", false, std::nullopt},
      {" 1", false, std::nullopt},
      {"1.0", false, std::nullopt},
      {"\xEF\xBC\x91", false, std::nullopt},  // a full-width one is not an ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ascii_digits(c.in), c.digits) << c.in;
    EXPECT_EQ(parse_ascii_u64(c.in), c.value) << c.in;
  }
}

TEST(Trim, AsciiTrimLeavesUnicodeSpaces) {
  const std::string nbsp_word = cat({kNoBreakSpace, "word", kNoBreakSpace});
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  value\r\n", "value"},
      {"\tinner  space\t", "inner  space"},
      {nbsp_word, nbsp_word},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in), c.out) << c.in;
}

TEST(Trim, UnicodeTrimRemovesEveryWhiteSpaceCharacter) {
  const std::string spaced = cat({kNoBreakSpace, kIdeographic, " a b ", kLineSeparator, "\t"});
  const std::string zero_width = cat({kZeroWidth, "x", kZeroWidth});
  const std::string bad = cat({" \xFF", "x\xE2\x82 "});
  const std::string two_ideographic = cat({kIdeographic, kIdeographic});
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {spaced, "a b"},
      {two_ideographic, ""},
      {zero_width, zero_width},       // U+200B is not White_Space
      {bad, "\xFF" "x\xE2\x82"},      // ill-formed bytes are kept, never spaces
      {"\x85" "a", "\x85" "a"},       // a lone 0x85 byte is not U+0085
      {"\xC2\x85" "a", "a"},          // but U+0085 (NEL) is white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(SplitWords, RunsOfUnicodeSpaceSeparate) {
  const std::string line = cat({"  -Xmx2G", kNoBreakSpace, kIdeographic, "--demo\t\n x "});
  EXPECT_EQ(split_words(line), (Pieces{"-Xmx2G", "--demo", "x"}));
  EXPECT_EQ(split_words(""), Pieces{});
  EXPECT_EQ(split_words(" \t "), Pieces{});
}

TEST(Split, KeepsEmptyPiecesAndHandlesEveryEdge) {
  struct Case {
    std::string_view s, sep;
    Pieces pieces;
  } cases[] = {
      {"a:b:c", ":", {"a", "b", "c"}},
      {"a::b", ":", {"a", "", "b"}},
      {":a:", ":", {"", "a", ""}},
      {"", ":", {""}},
      {"abc", ":", {"abc"}},
      {"1.20||2.0", "||", {"1.20", "2.0"}},
      {"x<v>1<v>2", "<v>", {"x", "1", "2"}},
      {"aaa", "aa", {"", "a"}},  // left to right, no overlap
      {"abc", "", {"abc"}},      // an empty separator never loops
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.s, c.sep), c.pieces) << c.s << " at " << c.sep;
}

TEST(ReplaceAll, ReplacesLeftToRightWithoutRescanning) {
  struct Case {
    std::string_view text, from, to, out;
  } cases[] = {
      {"-Dlog=${path}", "${path}", "/tmp/x.xml", "-Dlog=/tmp/x.xml"},
      {"${arch}/${arch}", "${arch}", "64", "64/64"},
      {"aaa", "a", "aa", "aaaaaa"},  // what was put in is not replaced again
      {"aaaa", "aa", "b", "bb"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},       // an empty pattern changes nothing
      {"abc", "b", "", "ac"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(replace_all(std::string(c.text), c.from, c.to), c.out) << c.text;
}

TEST(Utf8Validity, AcceptsWellFormedAndRefusesEachIllFormedKind) {
  struct Case {
    std::string_view bytes;
    bool valid;
    const char* what;
  } cases[] = {
      {"", true, "empty"},
      {"plain ascii", true, "ASCII"},
      {"caf\xC3\xA9", true, "two bytes"},
      {"\xE2\x82\xAC", true, "three bytes"},
      {"\xF0\x9F\x98\x80", true, "four bytes"},
      {"\xEF\xBF\xBF", true, "U+FFFF"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {std::string_view("a\0b", 3), true, "NUL is a character"},
      {"\x80", false, "lone continuation"},
      {"\xC3", false, "truncated two bytes"},
      {"\xE2\x82", false, "truncated three bytes"},
      {"\xF0\x9F\x98", false, "truncated four bytes"},
      {"\xC0\xAF", false, "overlong slash"},
      {"\xC1\xBF", false, "overlong two bytes"},
      {"\xE0\x80\xAF", false, "overlong three bytes"},
      {"\xF0\x80\x80\xAF", false, "overlong four bytes"},
      {"\xED\xA0\x80", false, "high surrogate"},
      {"\xED\xBF\xBF", false, "low surrogate"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xF5\x80\x80\x80", false, "F5 lead"},
      {"\xFF", false, "FF byte"},
      {"\xE2\x28\xA1", false, "bad second byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(LossyUtf8, ReplacesEachIllFormedPartOnce) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // an overlong slash
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

TEST(LossyUtf8, MaximalSubpartsTable) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"\xF0\x9F\x98", r},                   // one truncated sequence
      {"\xF0\x9F\x98" "\xF0\x9F\x98", r + r},  // two of them
      {"\xC0\xAF", r + r},                   // C0 never starts a sequence
      {"\xED\xA0\x80", r + r + r},           // ED A0 is out of range at once
      {"\xE2\x28\xA1", r + "(" + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(NextScalar, DecodesAndCountsEachIllFormedByteOnce) {
  const std::string_view s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82x";
  std::vector<char32_t> seen;
  for (std::size_t pos = 0; pos < s.size();) seen.push_back(next_scalar(s, pos));
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD, U'x'}));

  std::string round_trip;
  for (char32_t c : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x10FFFF}})
    append_scalar(round_trip, c);
  EXPECT_EQ(round_trip, "A\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF");
}

TEST(CutScalars, CutsAtScalarBoundaries) {
  EXPECT_EQ(cut_scalars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(cut_scalars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_scalars("short", 99), "short");
  EXPECT_EQ(cut_scalars("\xE2\x82" "x", 1), "\xE2");  // an ill-formed byte counts as one
  EXPECT_EQ(cut_scalars("abc", 0), "");
}

TEST(UnicodeLower, FoldsBeyondAsciiAndRepairsBadBytes) {
  EXPECT_EQ(unicode_lower("Token=ABC"), "token=abc");
  EXPECT_EQ(unicode_lower("\xC3\x84\xC3\x96\xC3\x9C"), "\xC3\xA4\xC3\xB6\xC3\xBC");  // ÄÖÜ
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");  // ΣΟ
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(unicode_lower(std::string_view("\xC3\x84\0B", 4)), std::string("\xC3\xA4\0b", 4));
}

}  // namespace
}  // namespace kelvo::text
