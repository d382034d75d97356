// The listing download: address rules, the streaming decoder (plain and
// gzip, strict records, caps while inflating) and the fetch of the index and
// its chunks from the loopback fake under Thunderstore's own host names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/suite_https.hpp"
#include "support/fake_thunderstore.hpp"
#include "support/matchers.hpp"
#include "thunderstore/catalog_download.hpp"

namespace kelvo::thunderstore {
namespace {

using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeThunderstore;
using ::kelvo::testing::FakeTsPackage;
using ::kelvo::testing::gzip;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::listing_record;
using nlohmann::ordered_json;

// Checks the catalogue download from the inside out: first which addresses are accepted, then the
// decoder on bodies held in memory, then the whole fetch against a loopback server. Fake packages
// become JSON records through `listing_record`, and `chunk_text` joins these into one chunk body,
// which is either fed straight to the decoder or served as an answer. The fetch tests share one
// server, so routes and recorded requests can outlast a step, and a test that counts requests
// clears them first. Failures are told apart by their exact sentence.
FakeTsPackage package(std::string owner, std::string name) {
  FakeTsPackage p;
  p.owner = std::move(owner);
  p.name = std::move(name);
  return p;
}

// The rule is about the form of the address as well as its host. A bare "?" or "#" is refused
// although the query or fragment is empty, so the check has to see the delimiter itself. Port 443
// may be spelled out because it is the https default, and "/live" must be a whole first folder:
// neither "/live" alone nor "/other/live/" will do.
TEST(CatalogAddresses, ChunksComeOnlyFromTheCdnUnderLive) {
  struct Case {
    std::string address;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"https://gcdn.thunderstore.io/live/community/lethal-company/chunk-0.json.gz", true},
      {"https://hcdn.thunderstore.io/live/x.json", true},
      {"https://gcdn.thunderstore.io:443/live/x.json", true},
      {"https://gcdn.thunderstore.io:8443/live/x.json", false},
      {"https://user@gcdn.thunderstore.io/live/x.json", false},
      {"https://user:pw@gcdn.thunderstore.io/live/x.json", false},
      {"https://gcdn.thunderstore.io/live/x.json#part", false},
      {"https://gcdn.thunderstore.io/live/x.json#", false},
      {"https://gcdn.thunderstore.io/live/x.json?a=1", false},
      {"https://gcdn.thunderstore.io/live/x.json?", false},
      {"https://thunderstore.io/live/x.json", false},
      {"https://gcdn.thunderstore.io.evil.example/live/x.json", false},
      {"http://gcdn.thunderstore.io/live/x.json", false},
      {"https://gcdn.thunderstore.io/live", false},
      {"https://gcdn.thunderstore.io/other/live/x.json", false},
      {"not a url", false},
      {"/live/x.json", false},
  };
  // EXPECT goes on after a failure, and the printed address tells which row broke.
  for (const auto& c : cases) EXPECT_EQ(is_trusted_catalog_chunk_url(c.address), c.trusted) << c.address;
  // The index comes from the main host, while that same host is refused for chunks in the table
  // above.
  EXPECT_EQ(catalog_index_url(kPeak), "https://thunderstore.io/c/peak/api/v1/package-listing-index/");
}

// The dump is compact, so the text starts with "[{" and the first record's brace is at position 1,
// which the failed-chunk test relies on when it edits the text. No records give "[]".
std::string chunk_text(const std::vector<ordered_json>& records) {
  ordered_json a = ordered_json::array();
  for (const auto& r : records) a.push_back(r);
  return a.dump();
}

TEST(ChunkDecoder, ReadsPlainAndGzipBodiesFedInAnyPieces) {
  auto p = package("Owner", "Mod");
  p.versions[0].dependencies = {"A-B-1.0.0", "C-D-2.0.0"};
  p.versions[0].description = R"(quotes " and \ backslashes \" {braces} [brackets] and ünïcödé \u00e9)";
  auto q = package("Other", "Thing");
  // A fake package starts with one version. The copy keeps its other fields, so only the number
  // and the active flag differ and the order of the versions can be checked.
  q.versions.push_back(q.versions[0]);
  q.versions[1].number = "0.9.0";
  q.versions[1].active = false;
  // White space before and after the array is legal JSON, so the decoder must skip it on both
  // sides.
  const std::string text = "  \n" + chunk_text({listing_record(p), listing_record(q)}) + " \r\n";
  for (const std::string& body : {text, gzip(text)}) {
    // Pieces of one byte split the gzip mark, escapes and multi-byte letters, so the decoder has
    // to carry its state from one feed to the next. The last size hands over the body in one go.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()}) {
      SCOPED_TRACE(piece);
      std::vector<ThunderstoreIndexPackage> got;
      // The callback runs while decoding is under way; `to_owned` copies the record so that it can
      // be checked after the decoder is done.
      ChunkDecoder decoder([&](const IndexPackageView& v) { got.push_back(to_owned(v)); });
      // The last piece may be shorter: `substr` stops at the end of the body.
      for (std::size_t i = 0; i < body.size(); i += piece)
        ASSERT_THAT(decoder.feed(std::string_view(body).substr(i, piece)), HoldsValue());
      // Only `finish` tells the decoder that no more input follows, so an array left open cannot
      // be noticed before it.
      ASSERT_THAT(decoder.finish(), HoldsValue());
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].full_name, "Owner-Mod");
      EXPECT_EQ(got[0].versions[0].description, p.versions[0].description);
      EXPECT_EQ(got[0].versions[0].dependencies, p.versions[0].dependencies);
      EXPECT_EQ(got[0].categories, std::vector<std::string>{"Mods"});
      EXPECT_EQ(got[1].versions.size(), 2u);
      EXPECT_FALSE(got[1].versions[1].is_active);
      EXPECT_EQ(got[1].versions[0].downloads, 10u);
      EXPECT_EQ(got[1].versions[0].download_url, "https://thunderstore.io/package/download/Other/Thing/1.0.0/");
    }
  }
  // An empty array is a valid chunk with no packages, unlike an empty body, which the next test
  // expects to be refused.
  EXPECT_THAT(decode_thunderstore_chunk("[]"), HoldsValue());
  EXPECT_THAT(decode_thunderstore_chunk(gzip(" [ ] ")), HoldsValue());
}

TEST(ChunkDecoder, RefusesAnyRecordThatIsNotExactlyAPackage) {
  const ordered_json good = listing_record(package("Owner", "Mod"));
  struct Case {
    std::string what;
    std::string body;
  };
  // The changed record comes second, after a sound one, so one bad record must spoil a chunk that
  // began well.
  auto with = [&](auto&& change) {
    ordered_json r = good;
    change(r);
    return chunk_text({good, r});
  };
  // The doubled members are written into the text because an `ordered_json` object holds one value
  // for a key. Position 1 is just after the opening brace, so the added member comes before the
  // record's own.
  std::string repeated = good.dump();
  repeated.insert(1, R"("owner":"Again",)");
  // This case rests on `listing_record` writing a rating_score of its own; otherwise the member
  // would appear only once.
  std::string repeated_unknown = good.dump();
  repeated_unknown.insert(1, R"("rating_score":1,)");
  // The three text edits replace the "A" of the fake's default description. If that description
  // changes, `find` returns npos and `replace` throws.
  std::string raw_control = good.dump();
  raw_control.replace(raw_control.find("A test package."), 1, "\n");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  std::string bad_utf8 = good.dump();
  bad_utf8.replace(bad_utf8.find("A test package."), 1, "\xC3\x28");
  std::string bad_escape = good.dump();
  bad_escape.replace(bad_escape.find("A test package."), 1, "\\x");
  // The comma missing between 1 and 2 shows that the value of an unknown member is still parsed,
  // not just skipped over.
  std::string broken_unknown = good.dump();
  broken_unknown.insert(1, R"("extra":[1 2],)");
  // The number is put in as text because the JSON library would write it in its own form, so 1e3
  // would not survive a dump. The last literal used, 18446744073709551616, is 2^64, one more than
  // an unsigned 64-bit count can hold.
  auto downloads_literal = [&](std::string literal) {
    std::string text = good.dump();
    const std::string key = "\"downloads\":10";
    text.replace(text.find(key), key.size(), "\"downloads\":" + literal);
    return "[" + text + "]";
  };
  // Rows made by `with` break one member of a version or package; the others break the JSON text
  // around or inside it. The single byte 0x1F is only half of the gzip mark, so it must end as
  // invalid data and not as an unreadable archive.
  const std::vector<Case> cases = {
      {"downloads -0", downloads_literal("-0")},
      {"downloads 1e3", downloads_literal("1e3")},
      {"downloads 10.0", downloads_literal("10.0")},
      {"downloads 18446744073709551616", downloads_literal("18446744073709551616")},
      {"missing website_url", with([](ordered_json& r) { r["versions"][0].erase("website_url"); })},
      {"negative downloads", with([](ordered_json& r) { r["versions"][0]["downloads"] = -1; })},
      {"fractional downloads", with([](ordered_json& r) { r["versions"][0]["downloads"] = 1.5; })},
      {"downloads past 64 bits", with([](ordered_json& r) { r["versions"][0]["downloads"] = 1e20; })},
      {"null is_active", with([](ordered_json& r) { r["versions"][0]["is_active"] = nullptr; })},
      {"number as owner", with([](ordered_json& r) { r["owner"] = 3; })},
      {"missing categories", with([](ordered_json& r) { r.erase("categories"); })},
      {"category not text", with([](ordered_json& r) { r["categories"] = ordered_json::array({1}); })},
      {"versions not a list", with([](ordered_json& r) { r["versions"] = ordered_json::object(); })},
      {"repeated member", "[" + repeated + "]"},
      {"raw line feed in a text", "[" + raw_control + "]"},
      {"invalid UTF-8 in a text", "[" + bad_utf8 + "]"},
      {"unknown escape in a text", "[" + bad_escape + "]"},
      {"repeated unknown member", "[" + repeated_unknown + "]"},
      {"malformed unknown member", "[" + broken_unknown + "]"},
      {"not an array", good.dump()},
      {"element not an object", "[1]"},
      {"trailing comma", "[" + good.dump() + ",]"},
      {"text after the array", "[]x"},
      {"unterminated", "[" + good.dump()},
      {"one byte 0x1F", "\x1F"},
      {"empty body", ""},
  };
  for (const auto& c : cases)
    EXPECT_THAT(decode_thunderstore_chunk(c.body), FailsWith("Thunderstore returned invalid catalog data.")) << c.what;
}

// Once a body starts with the bytes 1F 8B it counts as gzip, and failing to inflate it gives a
// different sentence from bad JSON.
TEST(ChunkDecoder, GzipThatDoesNotInflateOrInflatesPastItsCapIsAnUnreadableArchive) {
  const std::string sentence = "Thunderstore returned an unreadable catalog archive.";
  // A gzip stream ends with a four-byte checksum and a four-byte length. Cutting four bytes leaves
  // all of the compressed data in place but the stream unfinished, which must not pass as
  // complete.
  std::string cut = gzip("[]");
  cut.resize(cut.size() - 4);
  EXPECT_THAT(decode_thunderstore_chunk(std::string("\x1F\x8B") + "not gzip at all"), FailsWith(sentence));
  EXPECT_THAT(decode_thunderstore_chunk(cut), FailsWith(sentence));
  EXPECT_THAT(decode_thunderstore_index(std::string("\x1F\x8B\x08\x00garbage")), FailsWith(sentence));

  // A small body that inflates past the cap stops at the cap: the decoder
  // never holds what it inflated beyond a block.
  const std::string spaces(4u << 20, ' ');
  // Spaces between the brackets are legal JSON, so nothing but the cap can refuse this body: 4 MiB
  // of text against the 1 MiB given to the decoder. The error has to come from `feed`, without
  // waiting for `finish`.
  const std::string bomb = gzip("[" + spaces + "]");
  ChunkDecoder small([](const IndexPackageView&) {}, 1u << 20);
  EXPECT_THAT(small.feed(bomb), FailsWith(sentence));
  // The index's cap is 16 MiB of inflated text.
  EXPECT_THAT(decode_thunderstore_index(gzip("[" + std::string(17u << 20, ' ') + "]")), FailsWith(sentence));
  EXPECT_THAT(decode_thunderstore_index(gzip(R"(["https://gcdn.thunderstore.io/live/a.json"])")), HoldsValue());
  EXPECT_THAT(decode_thunderstore_index(R"(["a", 1])"), FailsWith("Thunderstore returned invalid catalog data."));
}

// One server for the fetch tests; each test routes its own community.
class CatalogFetch : public testing::SuiteHttpsTest<> {
 protected:
  // Counts what reached the CDN host since the requests were last cleared; index requests go to
  // another host and are left out.
  std::size_t chunk_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r.host == testing::kThunderstoreCdnHost) ++n;
    return n;
  }

  // GoogleTest builds the fixture anew for each test, so this object is fresh while the server
  // behind it is shared. `server_` belongs to the base class and so is ready before this
  // initialiser runs.
  FakeThunderstore fake{*server_};
};

TEST_F(CatalogFetch, GathersEveryChunkPlainOrGzip) {
  std::vector<FakeTsPackage> packages;
  for (int i = 0; i < 30; ++i) packages.push_back(package("Owner", "Mod" + std::to_string(i)));
  // The second pass publishes the same community again, in the other body form, over the routes of
  // the first.
  for (bool plain : {false, true}) {
    fake.publish("lethal-company", packages, 4, plain);
    auto got = fetch_thunderstore_catalog(kLethalCompany);
    ASSERT_THAT(got, HoldsValue());
    // Chunks are fetched side by side, so the names are compared as a set and no order is
    // expected.
    std::set<std::string> names;
    for (const auto& p : *got) names.insert(p.full_name);
    EXPECT_EQ(names.size(), 30u);
    // Both passes request this path, so the last entry belongs to the current one.
    const auto index = server_->requests_to(testing::kThunderstoreHost, FakeThunderstore::index_path("lethal-company"));
    ASSERT_FALSE(index.empty());
    EXPECT_EQ(index.back().header("user-agent"), "KelvoLauncher/0.7.9");
  }
}

// One bad address spoils the whole index: in the second and third case the first entry is good,
// yet its chunk must not be requested either.
TEST_F(CatalogFetch, AnIndexWithoutTrustedAddressesRequestsNoChunk) {
  const std::string good = FakeHttps::url(testing::kThunderstoreCdnHost, "/live/a.json");
  for (const ordered_json& index : {ordered_json::array(), ordered_json{good, good + "?x=1"},
                                    ordered_json{good, "https://example.com/live/a.json"}}) {
    // The server keeps earlier requests, which would otherwise be counted below.
    server_->clear_requests();
    fake.serve_index("peak", Answer::json(index.dump()));
    // The good chunk is really served, so a fetch that used the good address would succeed and the
    // test would notice.
    fake.serve_chunk("/live/a.json", Answer::json(chunk_text({listing_record(package("A", "B"))})));
    EXPECT_THAT(fetch_thunderstore_catalog(kPeak), FailsWith("Thunderstore returned no trusted PEAK catalog data."))
        << index.dump();
    EXPECT_EQ(chunk_requests(), 0u);
  }
}

// Each step replaces the index route of the same community, moving from the status, through the
// connection and the body, to the content.
TEST_F(CatalogFetch, IndexFailuresEachHaveTheirSentence) {
  fake.serve_index("repo", Answer::empty(503));
  EXPECT_THAT(fetch_thunderstore_catalog(kRepo), FailsWith("Thunderstore's R.E.P.O catalog is unavailable."));
  Answer dropped;
  dropped.drop_before_headers = true;
  fake.serve_index("repo", dropped);
  EXPECT_THAT(fetch_thunderstore_catalog(kRepo), FailsWith("Thunderstore could not be reached."));
  Answer cut = Answer::json(R"(["https://gcdn.thunderstore.io/live/a.json"])");
  // The headers arrive and the body breaks off after five bytes, so the server was reached and the
  // reading is what fails.
  cut.drop_after_body_bytes = 5;
  fake.serve_index("repo", cut);
  EXPECT_THAT(fetch_thunderstore_catalog(kRepo), FailsWith("Thunderstore's catalog index could not be read."));
  fake.serve_index("repo", Answer::text(std::string("\x1F\x8B") + "broken"));
  EXPECT_THAT(fetch_thunderstore_catalog(kRepo), FailsWith("Thunderstore returned an unreadable catalog archive."));
  fake.serve_index("repo", Answer::json("{}"));
  EXPECT_THAT(fetch_thunderstore_catalog(kRepo), FailsWith("Thunderstore returned invalid catalog data."));
  // A redirect away from Thunderstore's hosts is not followed.
  fake.serve_index("repo", Answer::redirect("https://example.com/index.json"));
  EXPECT_THAT(fetch_thunderstore_catalog(kRepo), FailsWith("Thunderstore could not be reached."));
}

TEST_F(CatalogFetch, FailedChunksAreCountedAndOnlyAllFailingFails) {
  // Three packages in three chunks, one in each, so the surviving package tells which chunk was
  // read.
  auto urls = fake.publish("content-warning", {package("A", "One"), package("B", "Two"), package("C", "Three")}, 3);
  // Two of three chunks fail in different ways; the third still counts.
  fake.serve_chunk(FakeThunderstore::chunk_path("content-warning", 0), Answer::empty(500));
  fake.serve_chunk(FakeThunderstore::chunk_path("content-warning", 1), Answer::text(std::string("\x1F\x8B") + "x"));
  auto got = fetch_thunderstore_catalog(kContentWarning);
  ASSERT_THAT(got, HoldsValue());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].full_name, "C-Three");

  // The record's opening brace is replaced by one followed by a numeric owner, which makes the
  // record invalid. The routes of chunks 0 and 1 still fail from above, hence three failures.
  Answer bad = Answer::json(chunk_text({listing_record(package("C", "Three"))}).replace(1, 1, "{\"owner\":1,"));
  fake.serve_chunk(FakeThunderstore::chunk_path("content-warning", 2), bad);
  EXPECT_THAT(fetch_thunderstore_catalog(kContentWarning),
              FailsWith("Thunderstore catalog pages could not be loaded (3 failed)."));

  // Every chunk now loads but holds no package. That is still an error, with a count of 0, so an
  // empty catalogue is never returned as a success.
  for (std::size_t i = 0; i < 3; ++i) fake.serve_chunk(FakeThunderstore::chunk_path("content-warning", i), Answer::json("[]"));
  EXPECT_THAT(fetch_thunderstore_catalog(kContentWarning),
              FailsWith("Thunderstore catalog pages could not be loaded (0 failed)."));
}

TEST_F(CatalogFetch, NoMoreThanSixChunksAreInFlight) {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < 20; ++i) {
    const std::string path = "/live/slow/" + std::to_string(i) + ".json";
    Answer a = Answer::json(chunk_text({listing_record(package("Owner", "Mod" + std::to_string(i)))}));
    // The delay keeps requests open long enough to overlap. With six at a time, 20 chunks need at
    // least four rounds.
    a.delay_before_headers = std::chrono::milliseconds(60);
    fake.serve_chunk(path, a);
    urls.push_back(FakeHttps::url(testing::kThunderstoreCdnHost, path));
  }
  fake.serve_index("lethal-company", Answer::json(ordered_json(urls).dump()));
  // Atomic, so the count stays right if the hook runs on several threads at once.
  std::atomic<int> requested{0};
  CatalogOptions options;
  options.on_chunk_request = [&](std::string_view) { ++requested; };
  // Each chunk is counted in a collector of its own and added to the total when it is handed back.
  // The cast in `take_chunk` holds because `start_chunk` makes no other type.
  class Count final : public CatalogConsumer {
   public:
    class Chunk final : public ChunkCollector {
     public:
      void add(const IndexPackageView&) override { ++n; }
      std::size_t n = 0;
    };
    std::unique_ptr<ChunkCollector> start_chunk() override { return std::make_unique<Chunk>(); }
    void take_chunk(std::unique_ptr<ChunkCollector> c) override { total += static_cast<Chunk&>(*c).n; }
    std::size_t total = 0;
  } count;
  auto stats = fetch_thunderstore_catalog(kLethalCompany, count, options);
  ASSERT_THAT(stats, HoldsValue());
  EXPECT_EQ(count.total, 20u);
  EXPECT_EQ(stats->packages, 20u);
  EXPECT_EQ(requested.load(), 20);
  // Six is the upper limit; the lower bound of two next to it keeps a strictly serial fetch from
  // passing.
  EXPECT_LE(server_->peak_in_flight(), 6u);
  EXPECT_GE(server_->peak_in_flight(), 2u) << "the chunks were fetched one after another";
}

}  // namespace
}  // namespace kelvo::thunderstore
