// The update manifest's checks: SemVer precedence with the build tie-break,
// strict Base64, the signature over the six members, and each member's form.
#include <gtest/gtest.h>

#include <functional>

#include "core/hash.hpp"
#include "self_update/manifest.hpp"
#include "self_update/signing.hpp"
#include "support/matchers.hpp"

namespace kelvo::self_update {
namespace {

using testing::FailsSaying;
using testing::HoldsValue;

// The key is taken as given, so a test can pass text that is not a key at all. Owner and
// repository set the one trusted download path,
// `/kelvo-launcher/kelvo-launcher/releases/download/`, which the URL rows below stay inside or
// leave.
UpdateSettings settings_with(const std::string& key) {
  UpdateSettings s;
  s.owner = "kelvo-launcher";
  s.repository = "kelvo-launcher";
  s.public_key_base64 = key;
  s.api_base = "https://api.github.com";
  s.web_host = "github.com";
  s.download_hosts = {"github.com", "objects.githubusercontent.com"};
  return s;
}

// A function-local static is generated on the first call and then kept, so the signature made in
// `signed_manifest` and the public key put into the settings belong to the same pair in each test.
const SigningKey& test_key() {
  static const SigningKey key = *generate_signing_key();
  return key;
}

// Signing comes last because the signature covers the six members set above it; a member changed
// afterwards no longer matches.
LauncherUpdateManifest signed_manifest() {
  LauncherUpdateManifest m;
  m.version = "0.9.1";
  m.name = "Kelvo Launcher 0.9.1";
  m.description = "Faster starts.";
  m.publishedAt = "2026-12-20T10:00:00Z";
  m.url = "https://github.com/kelvo-launcher/kelvo-launcher/releases/download/app-v0.9.1/kelvo-launcher-0.9.1.run";
  m.sha256 = std::string(64, 'a');
  // An ASSERT macro returns from the function without a value and would not compile in one that
  // returns a manifest, so EXPECT is used here.
  EXPECT_THAT(sign_manifest(m, test_key()), HoldsValue());
  return m;
}

TEST(UpdateVersion, OrdersBySemVerPrecedenceWithTheBuildAsTieBreak) {
  struct Row {
    const char* lower;
    const char* higher;
  };
  // Numeric identifiers compare by value (`beta.2` is below `beta.11`), a number ranks below a
  // word (`+9` below `+a`), and a longer list wins when the shorter is its prefix (`+1` below
  // `+1.0`). The build counts only between equal precedence: `1.0.0-rc.1+9` stays below `1.0.0` in
  // spite of its build.
  const Row rows[] = {
      {"0.9.0", "0.9.1"},          {"0.9.9", "0.10.0"},         {"1.0.0-beta.2", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},     {"1.0.0", "1.0.0+1"},        {"1.0.0+1", "1.0.0+2"},
      {"1.0.0+2", "1.0.0+10"},     {"1.0.0+a", "1.0.0+b"},      {"1.0.0+9", "1.0.0+a"},
      {"1.0.0+1", "1.0.0+1.0"},    {"1.0.0-rc.1+9", "1.0.0"},
  };
  for (const auto& row : rows) {
    auto a = parse_update_version(row.lower), b = parse_update_version(row.higher);
    // Both results are dereferenced next, so a version that does not parse has to end the test
    // here.
    ASSERT_TRUE(a.has_value() && b.has_value()) << row.lower << " / " << row.higher;
    EXPECT_LT(*a, *b) << row.lower << " < " << row.higher;
    // The reverse comparison is tested as well, so an ordering that answers both ways for one pair
    // fails.
    EXPECT_GT(*b, *a) << row.higher << " > " << row.lower;
  }
  EXPECT_EQ(*parse_update_version("1.2.3+4"), *parse_update_version("1.2.3+4"));
}

TEST(UpdateVersion, AcceptsLeadingLowerCaseVsAndRefusesOtherForms) {
  EXPECT_EQ(*parse_update_version("vv0.10.0"), *parse_update_version("0.10.0"));
  EXPECT_TRUE(parse_update_version("99.0.0").has_value());
  // The major number stops at two digits: 99 passes above and 100 fails here. Spaces are not
  // trimmed, a separator needs an identifier after it, and a lone `v` leaves no version once the
  // prefix is taken off.
  for (const char* bad : {"V1.0.0", "1.0", "1.0.0 ", " 1.0.0", "100.0.0", "1.0.0-", "1.0.0+", "01.0.0", "",
                          "v", "1.0.0-beta..1"})
    EXPECT_FALSE(parse_update_version(bad).has_value()) << '"' << bad << '"';
}

TEST(StrictBase64, DecodesOnlyTheCanonicalForm) {
  EXPECT_EQ(decode_base64_strict("TWFu"), "Man");
  EXPECT_EQ(decode_base64_strict("TWE="), "Ma");
  EXPECT_EQ(decode_base64_strict("TQ=="), "M");
  // `+` is 62 and `/` is 63, so the bits 111110 111111 111110 111111 regroup into the bytes fb, ff
  // and bf. This covers the last two letters of the standard alphabet; their URL-safe forms `-`
  // and `_` are refused below.
  EXPECT_EQ(decode_base64_strict("+/+/"), std::string("\xfb\xff\xbf"));
  // One byte leaves four unused bits in the second letter: `Q` is 010000 and passes, `R` is 010001
  // and fails. Two bytes leave two unused bits in the third letter, where `E` is 000100 and `F` is
  // 000101. Without this rule several texts would decode to the same bytes.
  for (const char* bad : {"", "TWE", "TQ", "TQ=", "T===", "TWFu ", " TWFu", "TW\nFu", "TQ==TWFu", "TW=u",
                          "TR==" /* unused bits set */, "TWF=" /* unused bits set */, "TWF-", "TWF_"})
    EXPECT_FALSE(decode_base64_strict(bad).has_value()) << '"' << bad << '"';
}

TEST(SignedMessage, JoinsTheSixMembersWithLineFeeds) {
  // The seventh value is the signature. It must not appear in the message, since it is computed
  // from that message.
  LauncherUpdateManifest m{"1", "n", "d", "p", "u", "s", "sig"};
  EXPECT_EQ(signed_message(m), "1\nn\nd\np\nu\ns");
  LauncherUpdateManifest empty{};
  // Six empty members still give five separators and no final line feed, so an empty member keeps
  // its place.
  EXPECT_EQ(signed_message(empty), "\n\n\n\n\n");
}

TEST(VerifyUpdateManifest, AcceptsTheSignedManifest) {
  EXPECT_THAT(verify_update_manifest(signed_manifest(), settings_with(test_key().public_key_base64())),
              HoldsValue());
}

// One member changed per row; `resign` signs the changed manifest again, so
// the row reaches the check of that member's form.
TEST(VerifyUpdateManifest, RefusesEachChangedMemberWithItsSentence) {
  constexpr const char* kUnsigned = "This update was not signed by Kelvo Launcher.";
  constexpr const char* kBadSignature = "The update signature is invalid.";
  constexpr const char* kBadVersion = "The update version is invalid.";
  constexpr const char* kBadChecksum = "The update checksum is invalid.";
  constexpr const char* kUntrusted = "The update download source is not trusted.";
  // The rows build on this prefix. `substr(5)` cuts off `https` and keeps `://`, which turns the
  // same address into an `http` one.
  const std::string release = "https://github.com/kelvo-launcher/kelvo-launcher/releases/download/";
  struct Row {
    const char* what;
    std::function<void(LauncherUpdateManifest&)> change;
    bool resign;
    const char* sentence;  // nullptr: accepted
  };
  // Rows that are not signed again show the order of checks: the signature is judged before any
  // form, so the malformed version and checksum still give the unsigned sentence. A signature of
  // 63 bytes encodes without padding and decodes cleanly, so it fails only at verification, while
  // broken Base64 has its own sentence. Dot segments are refused even where they would stay inside
  // the downloads, as `./x.run` and `a/.%2e/x.run` do.
  const std::vector<Row> rows = {
      {"version, one character", [](auto& m) { m.version = "0.9.2"; }, false, kUnsigned},
      {"name, one character", [](auto& m) { m.name[0] = 'k'; }, false, kUnsigned},
      {"description, trailing line feed", [](auto& m) { m.description += "\n"; }, false, kUnsigned},
      {"publishedAt, one character", [](auto& m) { m.publishedAt.back() = 'Y'; }, false, kUnsigned},
      {"url, one character", [](auto& m) { m.url.back() = 'x'; }, false, kUnsigned},
      {"sha256, letter case", [](auto& m) { m.sha256[0] = 'A'; }, false, kUnsigned},
      {"signature, one bit", [](auto& m) { m.signature[0] = m.signature[0] == 'A' ? 'B' : 'A'; }, false, kUnsigned},
      {"signature, 63 bytes",
       [](auto& m) { m.signature = hash::base64_encode(decode_base64_strict(m.signature)->substr(0, 63)); }, false,
       kUnsigned},
      {"signature, missing padding", [](auto& m) { m.signature.pop_back(); m.signature.pop_back(); }, false,
       kBadSignature},
      {"signature, a space", [](auto& m) { m.signature.insert(4, " "); }, false, kBadSignature},
      {"signature, empty", [](auto& m) { m.signature.clear(); }, false, kBadSignature},
      {"unsigned and malformed", [](auto& m) { m.version = "bad"; m.sha256 = "x"; }, false, kUnsigned},
      {"version with two lower-case vs", [](auto& m) { m.version = "vv0.10.0"; }, true, nullptr},
      {"version with an upper-case V", [](auto& m) { m.version = "V0.10.0"; }, true, kBadVersion},
      {"version with two numbers", [](auto& m) { m.version = "0.10"; }, true, kBadVersion},
      {"version with a trailing space", [](auto& m) { m.version = "0.10.0 "; }, true, kBadVersion},
      {"version with major 100", [](auto& m) { m.version = "100.0.0"; }, true, kBadVersion},
      {"sha256 in upper case", [](auto& m) { m.sha256 = std::string(64, 'F'); }, true, nullptr},
      {"sha256 of 63 digits", [](auto& m) { m.sha256.pop_back(); }, true, kBadChecksum},
      {"sha256 of 65 digits", [](auto& m) { m.sha256 += "a"; }, true, kBadChecksum},
      {"sha256 with a g", [](auto& m) { m.sha256[10] = 'g'; }, true, kBadChecksum},
      {"url not a URL", [](auto& m) { m.url = "not a url"; }, true, "The update URL is invalid."},
      {"url over http", [=](auto& m) { m.url = "http" + release.substr(5) + "app-v1/x.run"; }, true, kUntrusted},
      {"url on another host", [](auto& m) { m.url = "https://example.com/kelvo-launcher/kelvo-launcher/releases/download/a/x.run"; },
       true, kUntrusted},
      {"url of another repository", [](auto& m) { m.url = "https://github.com/other/kelvo-launcher/releases/download/a/x.run"; },
       true, kUntrusted},
      {"url with letter case changed in the path",
       [](auto& m) { m.url = "https://github.com/Kelvo-Launcher/kelvo-launcher/releases/download/a/x.run"; }, true,
       kUntrusted},
      {"url leaving the downloads with ..", [=](auto& m) { m.url = release + "../../../../other/repo/x.run"; }, true,
       kUntrusted},
      {"url leaving the downloads with %2e%2e", [=](auto& m) { m.url = release + "%2e%2e/%2E%2E/x.run"; }, true,
       kUntrusted},
      {"url with a .%2e segment", [=](auto& m) { m.url = release + "a/.%2e/x.run"; }, true, kUntrusted},
      {"url with a . segment", [=](auto& m) { m.url = release + "./x.run"; }, true, kUntrusted},
      {"url with user info", [](auto& m) { m.url = "https://me@github.com/kelvo-launcher/kelvo-launcher/releases/download/a/x.run"; },
       true, kUntrusted},
      {"url with another port", [](auto& m) { m.url = "https://github.com:8443/kelvo-launcher/kelvo-launcher/releases/download/a/x.run"; },
       true, kUntrusted},
      {"url with a query after a trusted path", [=](auto& m) { m.url = release + "app-v1/x.run?raw=1"; }, true,
       nullptr},
      {"url with an upper-case host", [](auto& m) { m.url = "https://GitHub.com/kelvo-launcher/kelvo-launcher/releases/download/a/x.run"; },
       true, nullptr},
  };
  const auto settings = settings_with(test_key().public_key_base64());
  for (const auto& row : rows) {
    // Each row starts from a fresh manifest, so changes do not add up from row to row.
    auto m = signed_manifest();
    row.change(m);
    // Signing has to follow the change; the other way round the row would stop at the signature
    // and not reach the form check.
    if (row.resign) {
      ASSERT_THAT(sign_manifest(m, test_key()), HoldsValue());
    }
    if (row.sentence == nullptr) {
      EXPECT_THAT(verify_update_manifest(m, settings), HoldsValue()) << row.what;
    } else {
      EXPECT_THAT(verify_update_manifest(m, settings), FailsSaying(row.sentence)) << row.what;
    }
  }
}

TEST(VerifyUpdateManifest, RefusesAnInvalidBuiltInKeyFirstAndAnotherKeysSignature) {
  const auto m = signed_manifest();
  for (const char* key : {"", "abc", "not base64 at all!", "AAAA"}) {
    auto s = settings_with(key);
    // The view compares the characters; comparing the bare pointers would compare addresses.
    if (std::string_view(key) == "AAAA") {
      // Valid Base64 but not 32 bytes: a key that cannot verify anything.
      EXPECT_THAT(verify_update_manifest(m, s), FailsSaying("This update was not signed by Kelvo Launcher."));
    } else {
      EXPECT_THAT(verify_update_manifest(m, s), FailsSaying("The embedded update key is invalid.")) << key;
    }
  }
  // This key is well formed and so is the signature, so the refusal can only come from the two not
  // belonging together.
  auto other = generate_signing_key();
  ASSERT_THAT(other, HoldsValue());
  EXPECT_THAT(verify_update_manifest(m, settings_with(other->public_key_base64())),
              FailsSaying("This update was not signed by Kelvo Launcher."));
}

TEST(UpdateManifestRecord, RequiresSevenTextMembersOnceEach) {
  const std::string good =
      R"({"version":"1.0.0","name":"n","description":"d","publishedAt":"p","url":"u","sha256":"s","signature":"g","extra":1})";
  auto doc = json::parse(good);
  ASSERT_THAT(doc, HoldsValue());
  auto m = read_manifest_value(doc->root());
  ASSERT_THAT(m, HoldsValue());
  EXPECT_EQ(m->publishedAt, "p");
  // The unknown member `extra` is accepted on reading and gone after writing, and the seven
  // members come out in a fixed order.
  EXPECT_EQ(json::to_compact(write_manifest(*m)),
            R"({"version":"1.0.0","name":"n","description":"d","publishedAt":"p","url":"u","sha256":"s","signature":"g"})");
  // Each text is valid JSON, as the ASSERT in the loop confirms, so the refusal comes from
  // `read_manifest_value`. The repeated `version` is refused instead of letting one of the two
  // values win.
  for (const char* bad :
       {R"({"version":"1.0.0","name":"n","description":"d","publishedAt":"p","url":"u","sha256":"s"})",
        R"({"version":1,"name":"n","description":"d","publishedAt":"p","url":"u","sha256":"s","signature":"g"})",
        R"({"version":"1.0.0","version":"2.0.0","name":"n","description":"d","publishedAt":"p","url":"u","sha256":"s","signature":"g"})",
        R"({"version":"1.0.0","name":null,"description":"d","publishedAt":"p","url":"u","sha256":"s","signature":"g"})",
        R"(["1.0.0"])"}) {
    auto d = json::parse(bad);
    ASSERT_THAT(d, HoldsValue()) << bad;
    EXPECT_FALSE(read_manifest_value(d->root()).has_value()) << bad;
  }
}

TEST(CleanedVersion, KeepsLettersDigitsAndInnerDots) {
  EXPECT_EQ(cleaned_version("1.2.3"), "1.2.3");
  // The hyphen and the plus are dropped without a replacement, so `1` and `7` join into `17`.
  // Different versions can therefore end up with the same cleaned text.
  EXPECT_EQ(cleaned_version("1.2.3-beta.1+7"), "1.2.3beta.17");
  EXPECT_EQ(cleaned_version("1.4.0-rc.1"), "1.4.0rc.1");
  EXPECT_EQ(cleaned_version("v1.0.0"), "v1.0.0");
  // Dropping the slashes leaves `..1.0....`, and trimming the outer dots leaves `1.0`. Text with
  // nothing but dots and slashes becomes empty, as the next case shows.
  EXPECT_EQ(cleaned_version("..1.0/../.."), "1.0");
  EXPECT_EQ(cleaned_version("../"), "");
}

}  // namespace
}  // namespace kelvo::self_update
