// Sharing by code against the loopback providers: the checks that a record
// is exactly a pinned file, pinning in batches within its deadline, the
// snapshot archive both ways, and an instance shared and rebuilt from its
// code with byte-identical content.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "instances/content_metadata.hpp"
#include "modpacks/export/snapshot_export.hpp"
#include "modpacks/export/snapshot_import.hpp"
#include "modpacks/export/snapshot_match.hpp"
#include "modpacks/export/snapshot_sources.hpp"
#include "modpacks/install/pack_archive.hpp"
#include "modpacks/pack_manifest.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::kelvo::testing::ZipBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Handlers are registered and recorded requests are counted under these host names, so both sides
// have to use the same constant or a count would come back as zero.
constexpr std::string_view kMrApi = ::kelvo::testing::kModrinthApiHost;
constexpr std::string_view kCfApi = ::kelvo::testing::kCurseForgeApiHost;

// Shifts ASCII letters alone, whatever the locale, so digits in a hex digest pass through: "ab12"
// becomes "AB12".
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Callers hand in text they expect to parse. A value-returning function cannot use ASSERT_, so the
// check is an EXPECT_ that prints the text when parsing fails.
json::Document doc(const std::string& text) {
  auto d = json::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return *d;
}

// Size and both digests come from the same bytes, so a pin agrees with itself by construction. The
// provider and its ids stay at their defaults, which is how a file without a content record looks;
// tests that need a claim fill them in afterwards.
SnapshotFile pin_of(std::string path, const std::string& bytes) {
  SnapshotFile f;
  f.path = std::move(path);
  f.size = bytes.size();
  f.sha512 = hash::sha512_hex(bytes);
  f.sha1 = hash::sha1_hex(bytes);
  return f;
}

// Builds a version record that agrees with the pin in size and both digests, so a test can break
// one property at a time and know which one caused the refusal.
Json modrinth_version(const std::string& id, const std::string& project, const SnapshotFile& pin,
                      std::string host = "cdn.modrinth.com") {
  // The nested braces matter: nlohmann reads a list of pairs that start with strings as an object,
  // and Json::array keeps the outer list an array holding that single file object.
  return {{"id", id},
          {"project_id", project},
          {"files",
           Json::array({{{"url", "https://" + host + "/data/" + project + "/versions/" + id + "/f.jar"},
                         {"size", pin.size},
                         {"hashes", {{"sha512", pin.sha512}, {"sha1", pin.sha1}}}}})}};
}

// Starts from a record that is accepted, then changes one thing per case. Without the accepted one
// first, the refusals could all come from a fault in the helper.
TEST(PinnedFileMatching, ModrinthVersionsMatchOnlyTheExactFileFromTheCdn) {
  const SnapshotFile pin = pin_of("mods/a.jar", "abc");
  // Goes through dumped text so the project's own parser sees the record as it would arrive on the
  // wire. The temporary document lasts until the whole return expression is done, so its root can
  // be read during the call.
  const auto matches = [&](const Json& v) { return parse_pinned_modrinth_version(pin, doc(v.dump()).root()); };
  auto good = matches(modrinth_version("V1", "P1", pin));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->project_id, "P1");
  EXPECT_EQ(good->version_id, "V1");
  EXPECT_EQ(good->url, "https://cdn.modrinth.com/data/P1/versions/V1/f.jar");

  Json capitals = modrinth_version("V1", "P1", pin);
  // Hex digests have to be compared without regard to case, since a provider may spell them either
  // way.
  capitals["files"][0]["hashes"]["sha512"] = upper(pin.sha512);
  EXPECT_TRUE(matches(capitals).has_value()) << "digests in capitals";

  std::vector<std::pair<const char*, Json>> refused;
  refused.emplace_back("a 65-character id", modrinth_version(std::string(65, 'a'), "P1", pin));
  refused.emplace_back("an id with '-'", modrinth_version("V-1", "P1", pin));
  refused.emplace_back("another host", modrinth_version("V1", "P1", pin, "cdn2.modrinth.com"));
  Json fraction = modrinth_version("V1", "P1", pin);
  // The pin holds "abc", so its size is 3 and 3.0 is equal as a number. It is dumped as "3.0",
  // which makes the written form the sole reason for the refusal.
  fraction["files"][0]["size"] = 3.0;
  refused.emplace_back("a size written 3.0", fraction);
  Json no_sha1 = modrinth_version("V1", "P1", pin);
  no_sha1["files"][0]["hashes"].erase("sha1");
  refused.emplace_back("no SHA-1", no_sha1);
  // The first file with the pin's digests is the only one considered.
  Json first_elsewhere = modrinth_version("V1", "P1", pin, "cdn.example.com");
  // The second entry would match in every respect. A matcher that went on searching after the
  // first digest match would accept this record and fail the test.
  first_elsewhere["files"].push_back(modrinth_version("V1", "P1", pin)["files"][0]);
  refused.emplace_back("first copy elsewhere", first_elsewhere);
  for (const auto& [what, v] : refused) EXPECT_FALSE(matches(v).has_value()) << what;
}

TEST(PinnedFileMatching, CurseForgeRecordsMatchOnIdsLengthAndSha1) {
  SnapshotFile pin = pin_of("mods/c.jar", "curse");
  pin.provider = "CurseForge";
  pin.projectId = "12";
  pin.releaseId = "34";
  // The SHA-1 is the entry with algo 1, placed second and in capitals, so a match has to choose by
  // algo rather than by position and ignore case. Ids are numbers here but text in the pin.
  const Json good = {{"id", 34},
                     {"modId", 12},
                     {"fileLength", pin.size},
                     {"hashes", Json::array({{{"value", "x"}, {"algo", 2}}, {{"value", upper(pin.sha1)}, {"algo", 1}}})}};
  const auto matches = [&](const SnapshotFile& p, const Json& v) { return parse_pinned_curseforge_file(p, doc(v.dump()).root()); };
  EXPECT_TRUE(matches(pin, good));
  SnapshotFile padded = pin;
  // The pin's id is compared as a number: "+0034" reads as 34 and equals the record's id.
  padded.releaseId = "+0034";
  EXPECT_TRUE(matches(padded, good)) << "a leading + and zeros";

  // Each of these differs from the good record in one field: the right digest under algo 2, the id
  // 34 as text, a length of 6 for 5 bytes, and mod 13 in place of 12. The leniency shown for the
  // pin's text does not extend to the record.
  Json algo2 = good;
  algo2["hashes"] = Json::array({{{"value", pin.sha1}, {"algo", 2}}});
  Json string_id = good;
  string_id["id"] = "34";
  Json longer = good;
  longer["fileLength"] = pin.size + 1;
  Json other_mod = good;
  other_mod["modId"] = 13;
  for (const auto& v : {algo2, string_id, longer, other_mod}) EXPECT_FALSE(matches(pin, v)) << v.dump();
}

// The providers on loopback: the catalogue's published releases and files,
// and the two batch lookups answered from what was published.
class SnapshotProviders : public ::testing::Test {
 protected:
  // One server and one catalogue serve the whole suite. A derived fixture inherits this function,
  // so its suite gets a new pair after the earlier suite has deleted its own.
  static void SetUpTestSuite() {
    server_ = new FakeHttps();
    catalogue_ = new FakeCatalogue(*server_);
  }
  // The catalogue was built on the server, so it goes first.
  static void TearDownTestSuite() {
    delete catalogue_;
    delete server_;
  }

  // The server outlives a single test, so its recorded requests are cleared here. The handlers
  // capture this fixture and read its maps, which is why they are registered anew for each test.
  SnapshotProviders() {
    server_->clear_requests();
    server_->route_handler(std::string(kMrApi), "/v2/version_files", [this](const ::kelvo::testing::RecordedRequest& r) {
      auto body = Json::parse(r.body);
      Json out = Json::object();
      std::lock_guard lock(mutex_);
      // The answer is an object keyed by digest, and an unknown digest is left out instead of
      // failing the request. That gap is how the client learns a file is not on Modrinth.
      for (const auto& h : body.at("hashes"))
        if (auto it = by_sha512_.find(h.get<std::string>()); it != by_sha512_.end()) out[it->first] = it->second;
      return Answer::json(out.dump());
    });
    server_->route_handler(std::string(kCfApi), "/v1/mods/files", [this](const ::kelvo::testing::RecordedRequest& r) {
      auto body = Json::parse(r.body);
      Json data = Json::array();
      std::lock_guard lock(mutex_);
      // Unknown ids are skipped in the same way, so an id of 0 yields no record and the file that
      // sent it stays unresolved.
      for (const auto& id : body.at("fileIds"))
        if (auto it = curseforge_.find(id.get<std::uint64_t>()); it != curseforge_.end()) data.push_back(it->second);
      return Answer::json(Json{{"data", data}}.dump());
    });
    // CurseForge lookups need a key. Having one by default lets a test cover the missing key by
    // unsetting it.
    env_.set("CURSEFORGE_API_KEY", "test-key");
  }

  // A Modrinth release whose one file holds `bytes`.
  void publish_modrinth(const std::string& id, const std::string& project, const std::string& bytes,
                        const std::string& file_name = "") {
    ::kelvo::testing::FakeModrinthRelease r;
    r.id = id;
    r.project_id = project;
    r.file_bytes = bytes;
    r.file_name = file_name;
    // Storing the record the catalogue returns keeps the batch lookup and the published release in
    // agreement. The key is the SHA-512 of the bytes, so publishing the same bytes again replaces
    // the earlier record.
    const Json version = catalogue_->publish(r);
    std::lock_guard lock(mutex_);
    by_sha512_[hash::sha512_hex(bytes)] = version;
  }
  // Known to the Modrinth lookup only (nothing served).
  void know_modrinth(const SnapshotFile& pin, const std::string& id) {
    std::lock_guard lock(mutex_);
    // The project id is derived from the version id: "V7" belongs to project "PV7".
    by_sha512_[pin.sha512] = modrinth_version(id, "P" + id, pin);
  }
  // Records are kept by file id alone because the batch request carries nothing else. The mod id
  // travels inside the record and is left for the client to compare.
  void publish_curseforge(std::uint64_t mod, std::uint64_t file, const std::string& bytes, bool automatic = true) {
    ::kelvo::testing::FakeCurseForgeFile f;
    f.id = file;
    f.mod_id = mod;
    f.file_bytes = bytes;
    f.automatic_download = automatic;
    const Json record = catalogue_->publish(f);
    std::lock_guard lock(mutex_);
    curseforge_[file] = record;
  }

  static FakeHttps* server_;
  static FakeCatalogue* catalogue_;
  ::kelvo::testing::SeamGuard seam_ = server_->install_seam();
  ::kelvo::testing::ScopedEnv env_;
  // Guards both maps below, which the publishing helpers write and the route handlers read.
  std::mutex mutex_;
  // Keyed by the digest exactly as hash::sha512_hex spells it, so a lookup has to send that same
  // spelling.
  std::map<std::string, Json> by_sha512_;
  std::map<std::uint64_t, Json> curseforge_;
  ::kelvo::testing::TempDir dir_;
};

FakeHttps* SnapshotProviders::server_ = nullptr;
FakeCatalogue* SnapshotProviders::catalogue_ = nullptr;

// 120 files make batches of 50, 50 and 20, hence three requests and three progress reports.
// Modrinth knows them all, so CurseForge must not be asked.
TEST_F(SnapshotProviders, PinsInBatchesOfFiftyAndNamesWhatItCannotPin) {
  auto client = build_snapshot_source_client();
  ASSERT_THAT(client, HoldsValue());
  std::vector<SnapshotFile> files;
  for (int i = 0; i < 120; ++i) {
    // Each file gets different bytes and so a digest of its own; equal contents would share one
    // record and hide a mix-up between files.
    files.push_back(pin_of(fmt::format("mods/m{:03}.jar", i), "mod " + std::to_string(i)));
    know_modrinth(files.back(), "V" + std::to_string(i));
  }
  std::vector<std::uint8_t> percents;
  PinningOptions options;
  options.progress = [&](std::uint8_t p) { percents.push_back(p); };
  ASSERT_THAT(resolve_snapshot_sources(*client, files, options), HoldsValue());
  EXPECT_THAT(percents, ElementsAre(15, 37, 60));
  EXPECT_EQ(server_->requests_to(kMrApi, "/v2/version_files").size(), 3u);
  // Pins are written into the caller's own vector, in place, next to the path and digests already
  // there.
  EXPECT_EQ(files[7].provider, "Modrinth");
  EXPECT_EQ(files[7].projectId, "PV7");
  EXPECT_EQ(files[7].releaseId, "V7");
  EXPECT_TRUE(server_->requests_to(kCfApi, "/v1/mods/files").empty());

  // Nine unknown files: counted all, eight named.
  std::vector<SnapshotFile> local;
  // Nothing is published for these, so all nine fail. The ninth, mods/l8.jar, is in the count but
  // not among the names.
  for (int i = 0; i < 9; ++i) local.push_back(pin_of(fmt::format("mods/l{}.jar", i), "local " + std::to_string(i)));
  EXPECT_THAT(resolve_snapshot_sources(*client, local),
              FailsSaying("Code sharing cannot resolve 9 local or modified file(s): mods/l0.jar, mods/l1.jar, mods/l2.jar, "
                          "mods/l3.jar, mods/l4.jar, mods/l5.jar, mods/l6.jar, mods/l7.jar. Install their catalog "
                          "versions or use Save to PC; nothing was omitted or uploaded."));
}

// Three kinds of claim: one that CurseForge confirms, one whose release id is not a number, and
// one with the provider in lower case and no ids. The last two must be reported while the good
// file beside them is not.
TEST_F(SnapshotProviders, ChecksFilesTheRecordsClaimForCurseForgeThere) {
  auto client = build_snapshot_source_client();
  ASSERT_THAT(client, HoldsValue());
  publish_curseforge(12, 34, "curse bytes");
  SnapshotFile cf = pin_of("mods/cf.jar", "curse bytes");
  cf.provider = "CurseForge";
  cf.projectId = "12";
  cf.releaseId = "34";
  SnapshotFile bad_id = pin_of("mods/bad.jar", "bad");
  bad_id.provider = "CurseForge";
  bad_id.projectId = "12";
  bad_id.releaseId = "x";
  SnapshotFile lower = pin_of("mods/lower.jar", "lower");
  lower.provider = "curseforge";

  std::vector<SnapshotFile> files = {cf};
  ASSERT_THAT(resolve_snapshot_sources(*client, files), HoldsValue());
  EXPECT_EQ(files[0].provider, "CurseForge");
  EXPECT_EQ(files[0].releaseId, "34");
  auto sent = server_->requests_to(kCfApi, "/v1/mods/files");
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared, so it also shows that nothing but the file id is sent: no path and
  // no digest.
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"fileIds", {34}}}));
  EXPECT_EQ(sent[0].header("x-api-key"), "test-key");

  // Empties the record of requests so that index 0 below is the second lookup and not the first.
  server_->clear_requests();
  files = {bad_id, cf, lower};
  EXPECT_THAT(resolve_snapshot_sources(*client, files),
              FailsSaying("Code sharing cannot resolve 2 local or modified file(s): mods/bad.jar, mods/lower.jar. "
                          "Install their catalog versions or use Save to PC; nothing was omitted or uploaded."));
  // Three files, two ids: the unreadable "x" is sent as 0, which matches no record, and the
  // lower-case claim adds no entry of its own.
  EXPECT_EQ(Json::parse(server_->requests_to(kCfApi, "/v1/mods/files").at(0).body), (Json{{"fileIds", {0, 34}}}));

  // Known to Modrinth: pinned there whatever the record says, no key needed.
  env_.unset("CURSEFORGE_API_KEY");
  // The list is rebuilt before each call because resolving edits it in place. The client was made
  // while the key was still set, so this refusal shows that the key is looked up when resolving,
  // not fixed when the client is built.
  files = {cf};
  EXPECT_THAT(resolve_snapshot_sources(*client, files),
              FailsSaying("Some files need CurseForge source verification. Configure CurseForge access or use Save to "
                          "PC; no files were uploaded."));
  // Same bytes, now known to Modrinth under another id. The CurseForge claim in the record is
  // overwritten, and CurseForge is not needed, so the missing key no longer matters.
  know_modrinth(cf, "CFCOPY");
  files = {cf};
  ASSERT_THAT(resolve_snapshot_sources(*client, files), HoldsValue());
  EXPECT_EQ(files[0].provider, "Modrinth");
  EXPECT_EQ(files[0].releaseId, "CFCOPY");
}

// Each case puts its own answer on the lookup route in place of the fixture's handler and expects
// the sentence the user would see.
TEST_F(SnapshotProviders, ProviderAnswersAreCheckedBeforeTheyAreBelieved) {
  auto client = build_snapshot_source_client();
  ASSERT_THAT(client, HoldsValue());
  const std::vector<SnapshotFile> one = {pin_of("mods/a.jar", "a")};
  const std::string path = "/v2/version_files";
  // Makes valid JSON of exactly the limit: 8 characters of opening, limit minus 10 of padding, and
  // 2 to close. Built this way, the boundary follows the constant if it changes.
  const std::string pad_to_limit = [] {
    std::string s = R"({"pad":")";
    s += std::string(kProviderMetadataLimit - s.size() - 2, 'p');
    return s + "\"}";
  }();
  struct Case {
    const char* what;
    Answer answer;
    std::string sentence;  // empty: the lookup itself succeeds (and finds nothing)
  };
  // A connection that closes without headers is reported with the same sentence as a lookup that
  // timed out.
  Answer dropped = Answer::empty(200);
  dropped.drop_before_headers = true;
  // The oversized case adds one space, which is still valid JSON, so nothing but the size can
  // refuse it. The last case shows that the limit itself is allowed.
  const std::vector<Case> cases = {
      {"rate limited", Answer::empty(429),
       "A content source could not be checked (HTTP 429). Retry without re-uploading mod binaries."},
      {"a redirect from the API host", Answer::redirect("https://cdn.modrinth.com/elsewhere", 301),
       "A content source could not be checked (HTTP 301). Retry without re-uploading mod binaries."},
      {"not JSON", Answer::json("{nope"), "A content source returned invalid metadata."},
      {"a repeated key", Answer::json(R"({"a":1,"a":2})"), "A content source returned invalid metadata."},
      {"one byte over 8 MiB", Answer::json(pad_to_limit + " "), "Provider metadata exceeded its safety limit."},
      {"no answer", dropped, "Content lookup timed out. Retry; no mod binaries were uploaded."},
      {"exactly 8 MiB", Answer::json(pad_to_limit), ""},
  };
  for (const auto& c : cases) {
    server_->route(std::string(kMrApi), path, c.answer);
    // A fresh copy for each case, since resolving may change the list it is given.
    auto files = one;
    const auto result = resolve_snapshot_sources(*client, files);
    // An accepted answer still ends in an error here, because the padded object names no digest.
    // Reaching "cannot resolve 1" proves that the metadata got past the size and syntax checks.
    if (c.sentence.empty()) {
      EXPECT_THAT(result, ::kelvo::testing::FailsWith("cannot resolve 1")) << c.what;
    } else {
      EXPECT_THAT(result, FailsSaying(c.sentence)) << c.what;
    }
  }
  // The redirect must be refused without being followed, so its target must have seen no request.
  EXPECT_TRUE(server_->requests_to(::kelvo::testing::kModrinthCdnHost, "/elsewhere").empty());
}

// The budget is 1200 ms and the answer takes 4000 ms. Returning within 3500 ms proves the call did
// not wait for the answer, with 2300 ms to spare for a slow machine. The sentence is the one for
// the whole pinning time, not the one for a single lookup.
TEST_F(SnapshotProviders, GivesUpWhenThePinningTimeRunsOut) {
  auto client = build_snapshot_source_client();
  ASSERT_THAT(client, HoldsValue());
  Answer slow = Answer::json("{}");
  slow.delay_before_headers = std::chrono::milliseconds(4000);
  server_->route(std::string(kMrApi), "/v2/version_files", slow);
  std::vector<SnapshotFile> files = {pin_of("mods/a.jar", "a")};
  PinningOptions options;
  options.time = std::chrono::milliseconds(1200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(resolve_snapshot_sources(*client, files, options),
              FailsSaying("Source checks timed out. Retry; nothing was uploaded."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
}

TEST(CodeSnapshotArchive, HoldsTheCompactManifestAndConfigsOnlyDatedAtTheEpoch) {
  ::kelvo::testing::TempDir dir;
  // Fields left unset show what the compact form does: the empty version is still written, while
  // an empty file list and loader version do not appear in the expected text.
  KelvoPackManifest manifest;
  manifest.formatVersion = 2;
  manifest.name = "Cosy";
  manifest.gameVersion = "1.20.1";
  manifest.loader = "Fabric";
  const std::vector<SnapshotConfigFile> configs = {{"config/a/b.toml", "b=1"}, {"defaultconfigs/c.json", "{}"}};
  const stdfs::path path = dir.path() / "snap.zip";
  auto size = build_code_snapshot(path, manifest, configs);
  ASSERT_THAT(size, HoldsValue());
  EXPECT_EQ(*size, stdfs::file_size(path));
  auto archive = PackArchive::open(path);
  ASSERT_THAT(archive, HoldsValue());
  EXPECT_EQ(archive->read_entry_text("kelvo-pack.json").value_or(""),
            R"({"formatVersion":2,"name":"Cosy","version":"","gameVersion":"1.20.1","loader":"Fabric"})");
  // Nothing but these three, in this order, at 1980-01-01 00:00.
  const std::string bytes = slurp(path);
  EXPECT_EQ(bytes.find("overrides/config/\x50"), std::string::npos);
  int code = 0;
  // Opened with libzip directly because entry order, compression method and dates are properties
  // of the archive itself, beyond what reading an entry's text can show.
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_get_num_entries(zip, 0), 3);
  EXPECT_STREQ(zip_get_name(zip, 0, 0), "kelvo-pack.json");
  EXPECT_STREQ(zip_get_name(zip, 1, 0), "overrides/config/a/b.toml");
  EXPECT_STREQ(zip_get_name(zip, 2, 0), "overrides/defaultconfigs/c.json");
  zip_stat_t st;
  zip_stat_index(zip, 1, 0, &st);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  // Zip dates carry no time zone, and libzip turns them into a time_t as local time. Converting
  // back with localtime gives the stored date in whatever zone the test runs. tm_year counts from
  // 1900, so 80 is 1980, and month 0 is January.
  std::tm tm = *std::localtime(&st.mtime);
  EXPECT_EQ(tm.tm_year, 80);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  zip_close(zip);

  // Never over an existing file; over 16 MiB is refused.
  EXPECT_THAT(build_code_snapshot(path, manifest, configs), FailsSaying("The code snapshot could not be created."));
  // Random bytes do not deflate, so contents of exactly the limit give an archive above it once
  // the headers and manifest are added. Repeated bytes would shrink and pass.
  EXPECT_THAT(build_code_snapshot(dir.path() / "big.zip", manifest, {{"config/r.bin", hash::random_bytes(kCodeSnapshotLimit)}}),
              FailsSaying("The code snapshot exceeds 16 MB. Use Save to PC for this pack."));
}

TEST(CodeSnapshotArchive, AReceivedSnapshotIsCheckedWholeBeforeAnyConfigIsWritten) {
  ::kelvo::testing::TempDir dir;
  // Each bad archive also holds a good config. If files were written as they were checked, ok.toml
  // would be left in staging and the emptiness check would catch it.
  const auto base = [] { return ZipBuilder().add("kelvo-pack.json", "{}").add("overrides/config/ok.toml", "ok"); };
  struct Case {
    const char* what;
    ZipBuilder zip;
    std::string sentence;
  };
  // Two rules overlap: entries under overrides/ are refused for their path, while anything else
  // besides the manifest counts as unexpected. The manifest's name is matched exactly, so one in
  // capitals falls under the second rule.
  const std::vector<Case> cases = {
      {"names differing in case", base().add("overrides/config/A.toml", "1").add("overrides/config/a.toml", "2"),
       "The snapshot contains an unsafe or duplicate config path."},
      {"a mod", base().add("overrides/mods/x.jar", "x"), "The snapshot contains an unsafe or duplicate config path."},
      {"a climb", base().add("overrides/config/../x", "x"), "The snapshot contains an unsafe or duplicate config path."},
      {"options", base().add("overrides/options.txt", "x"), "The snapshot contains an unsafe or duplicate config path."},
      {"a key", base().add("overrides/config/server.pem", "x"), "The snapshot contains an unsafe or duplicate config path."},
      {"a link", base().add_symlink("overrides/config/l.toml", "/etc/passwd"),
       "The snapshot contains an unsafe or duplicate config path."},
      {"a folder entry", base().add_directory("overrides/config/sub"),
       "The snapshot contains an unsafe or duplicate config path."},
      {"a readme", base().add("readme.txt", "x"), "The snapshot contains unexpected embedded files."},
      {"a config outside overrides", base().add("config/a.toml", "x"), "The snapshot contains unexpected embedded files."},
      {"the manifest in capitals", base().add("KELVO-PACK.json", "{}"), "The snapshot contains unexpected embedded files."},
      {"no manifest", ZipBuilder().add("overrides/config/a.toml", "x"), "The snapshot needs exactly one manifest."},
      {"an oversized config", base().add("overrides/config/big.bin", std::string(kSnapshotConfigFileLimit + 1, 'b')),
       "Snapshot configs exceed their limits."},
  };
  for (const auto& c : cases) {
    const stdfs::path staging = dir.path() / "staging";
    // Staging is made anew for each case, so a leftover file can be blamed on the case that wrote
    // it.
    stdfs::remove_all(staging);
    stdfs::create_directories(staging);
    const stdfs::path archive = dir.path() / "snap.zip";
    c.zip.write(archive);
    EXPECT_THAT(read_code_snapshot_zip(archive, staging), FailsSaying(c.sentence)) << c.what;
    EXPECT_THAT(::kelvo::testing::names_in(staging), IsEmpty()) << c.what;
  }

  ::kelvo::testing::RawZipWriter twice;
  // Two entries with the very same name and contents: identical copies are refused too, not merged
  // into one.
  twice.add("kelvo-pack.json", "{}");
  twice.add("kelvo-pack.json", "{}");
  put(dir.path() / "twice.zip", twice.build());
  EXPECT_THAT(read_code_snapshot_zip(dir.path() / "twice.zip", dir.path() / "staging"),
              FailsSaying("Duplicate or oversized snapshot manifest."));
  // One byte over the limit and not a zip at all. Getting the size sentence shows that the size is
  // checked before the contents are judged.
  put(dir.path() / "huge.zip", std::string(kSnapshotArchiveLimit + 1, 'z'));
  EXPECT_THAT(read_code_snapshot_zip(dir.path() / "huge.zip", dir.path() / "staging"),
              FailsSaying("The code snapshot exceeds 16 MB."));

  // The base config and this one make two; the manifest is not counted. The overrides/ prefix is
  // dropped on writing and missing folders are created.
  base().add("overrides/defaultconfigs/d/e.json", "e").write(dir.path() / "good.zip");
  auto written = read_code_snapshot_zip(dir.path() / "good.zip", dir.path() / "staging");
  ASSERT_THAT(written, HoldsValue());
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(slurp(dir.path() / "staging/config/ok.toml"), "ok");
  EXPECT_EQ(slurp(dir.path() / "staging/defaultconfigs/d/e.json"), "e");
}

// An instance shared by code and rebuilt on the receiving side.
class CodeSnapshotRoundTrip : public SnapshotProviders {
 protected:
  // Keeps the app's data under the test's temporary folder and collects the progress events it
  // emits, so their order can be compared later.
  CodeSnapshotRoundTrip() {
    app_.set_data_folder_resolver([this]() -> Result<stdfs::path> { return dir_.path() / "data"; });
    app_.events().add_transport([this](const std::string& name, const std::string& payload) -> Status {
      if (name == "download-progress") {
        std::lock_guard lock(events_mutex_);
        progress_.push_back(Json::parse(payload));
      }
      return ok();
    });
  }
  stdfs::path instance() const { return dir_.path() / "data/instances/cosy"; }
  // The first value has to equal the folder name used by instance() above, as that is how the
  // export finds the files.
  ExportRequest request() const { return ExportRequest{"cosy", "Cosy", "1.0", "1.20.1", "fabric"}; }
  // With an error_code, a missing folder gives an empty range instead of throwing, so the result
  // is empty whether the folder was never made or was cleaned up.
  std::vector<stdfs::path> snapshots() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir_.path() / "data/chat-modpacks", ec)) out.push_back(e.path());
    return out;
  }

  AppHandle app_{2, 2};
  std::mutex events_mutex_;
  std::vector<Json> progress_;
};

// Covers three sources of content: an enabled mod and a resource pack known to Modrinth by digest,
// and a disabled mod that only CurseForge knows. Files that must stay behind sit among the ones
// that travel.
TEST_F(CodeSnapshotRoundTrip, GivesByteIdenticalContentAndConfigs) {
  const std::string sodium = "sodium jar bytes";
  const std::string pack = "resource pack bytes";
  const std::string curse = "a curseforge mod";
  publish_modrinth("OihdIimA", "AANobbMI", sodium, "sodium.jar");
  publish_modrinth("RPv1", "RP", pack, "r.zip");
  publish_curseforge(12, 34, curse);
  put(instance() / "mods/sodium.jar", sodium);
  // Disabled on disk, yet its content record further down says "cf.jar". The export has to link
  // the two, because without the record's claim CurseForge would not be asked about this file.
  put(instance() / "mods/cf.jar.disabled", curse);
  put(instance() / "resourcepacks/r.zip", pack);
  put(instance() / "config/sodium-options.json", "{\"quality\":2}");
  put(instance() / "config/deep/nested.toml", "a=1");
  put(instance() / "defaultconfigs/server.toml", "s=1");
  put(instance() / "config/accounts.json", "never travels");
  put(instance() / "saves/world/level.dat", "never travels");
  put(instance() / "kelvo-instance.json",
      R"({"name":"Cosy","gameVersion":"1.20.1","loader":"fabric","loaderVersion":"0.15.11","provider":"Kelvo"})");
  put(instance() / ".kelvo-content.json",
      R"({"version":1,"items":[{"section":"mods","fileName":"cf.jar","source":"CurseForge","projectId":"12","releaseId":"34"}]})");

  auto shared = export_modpack_code_snapshot(app_, request(), "code-export-1");
  ASSERT_THAT(shared, HoldsValue());
  // Two mods and one resource pack are referenced by pin; the configs travel inside the archive
  // and are not part of this count.
  EXPECT_EQ(shared->referencedFiles, 3u);
  EXPECT_EQ(shared->bytes, stdfs::file_size(shared->sourcePath));
  EXPECT_EQ(to_json(*shared).dump(), fmt::format(R"({{"sourcePath":"{}","bytes":{},"referencedFiles":3}})",
                                                  shared->sourcePath, shared->bytes));
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& p : progress_) seen.emplace_back(p.at("progress").get<int>(), p.at("detail").get<std::string>());
  // Progress must not fall back. Three files fit in a single batch of 50, so there is one report
  // at 15 and none of the later batch steps.
  EXPECT_THAT(seen, ElementsAre(std::pair(5, "Reading exact content versions and checksums"),
                                std::pair(5, "Reading exact content versions and checksums"),
                                std::pair(5, "Reading exact content versions and checksums"),
                                std::pair(15, "Resolving pinned content sources"),
                                std::pair(85, "Packing manifest and configs only")));

  // The receiving side: a pack job's staging folder holding the archive.
  const stdfs::path staging = dir_.path() / "receiver";
  stdfs::create_directories(staging);
  // The archive lies inside the staging folder that the import fills, as it would after a real
  // download.
  const stdfs::path archive = staging / ".kelvo-modpack-download";
  stdfs::copy_file(shared->sourcePath, archive);
  auto opened = PackArchive::open(archive);
  ASSERT_THAT(opened, HoldsValue());
  auto manifest = read_kelvo_pack_manifest(opened->read_entry_text("kelvo-pack.json").value_or(""));
  ASSERT_THAT(manifest, HoldsValue());
  EXPECT_EQ(manifest->formatVersion, 2);
  EXPECT_EQ(manifest->loaderVersion, "0.15.11");

  events::EventRecorder recorder;
  SnapshotImportJob job{recorder, "import-1", staging, archive, dir_.path() / "data", {}};
  auto summary = import_code_snapshot(job, *manifest);
  ASSERT_THAT(summary, HoldsValue());
  EXPECT_EQ(summary->installedFiles, 6u);  // three configs, three pins
  EXPECT_EQ(summary->name, "Cosy");

  // Compared with the sender's files on disk, not with the literals above. The disabled mod has to
  // keep its suffix, or the receiver would get it switched on.
  for (const char* path : {"mods/sodium.jar", "mods/cf.jar.disabled", "resourcepacks/r.zip", "config/sodium-options.json",
                           "config/deep/nested.toml", "defaultconfigs/server.toml"})
    EXPECT_EQ(slurp(staging / path), slurp(instance() / path)) << path;
  EXPECT_FALSE(stdfs::exists(staging / "config/accounts.json"));
  EXPECT_FALSE(stdfs::exists(staging / "saves"));

  // The content records, compared by key.
  std::map<std::string, std::tuple<std::string, std::string, std::string>> records;
  // The import writes records for all three pins, including the two files that had none on the
  // sending side. The disabled mod is now recorded under its full name on disk.
  for (const auto& item : instances::load_content_metadata(staging).items)
    records[item.section + "/" + item.fileName] = {item.source, item.projectId, item.releaseId};
  // Checked before the lookups below, because operator[] on a map adds a missing key and would
  // change the count.
  EXPECT_EQ(records.size(), 3u);
  EXPECT_EQ(records["mods/sodium.jar"], std::make_tuple("Modrinth", "AANobbMI", "OihdIimA"));
  EXPECT_EQ(records["mods/cf.jar.disabled"], std::make_tuple("CurseForge", "12", "34"));
  EXPECT_EQ(records["resourcepacks/r.zip"], std::make_tuple("Modrinth", "RP", "RPv1"));
}

// One known jar and one unknown: a single unresolved file stops the whole export, and the
// snapshots folder must hold nothing afterwards.
TEST_F(CodeSnapshotRoundTrip, RefusesAnInstanceWithAJarNoProviderKnowsAndLeavesNoSnapshot) {
  publish_modrinth("OihdIimA", "AANobbMI", "sodium", "sodium.jar");
  put(instance() / "mods/sodium.jar", "sodium");
  put(instance() / "mods/my-local-build.jar", "built at home");
  EXPECT_THAT(export_modpack_code_snapshot(app_, request(), "job"),
              FailsSaying("Code sharing cannot resolve 1 local or modified file(s): mods/my-local-build.jar. Install "
                          "their catalog versions or use Save to PC; nothing was omitted or uploaded."));
  EXPECT_THAT(snapshots(), IsEmpty());

  // Its arguments are checked first, the loader before the name.
  ExportRequest bad = request();
  // Loader and name are both wrong at once, so the sentence that comes back tells which check runs
  // first. Correcting the loader then uncovers the blank name.
  bad.loader = "spigot";
  bad.name = "  ";
  EXPECT_THAT(export_modpack_code_snapshot(app_, bad, "job"),
              FailsSaying("Choose a valid Minecraft version and server modloader."));
  bad.loader = "Fabric";
  EXPECT_THAT(export_modpack_code_snapshot(app_, bad, "job"), FailsSaying("Invalid snapshot name or version."));
}

TEST_F(CodeSnapshotRoundTrip, AnImportTakesNothingButTheExactPinnedFile) {
  const std::string sodium = "sodium jar bytes";
  publish_modrinth("OihdIimA", "AANobbMI", sodium, "sodium.jar");
  KelvoPackManifest manifest;
  manifest.formatVersion = 2;
  manifest.name = "Cosy";
  manifest.gameVersion = "1.20.1";
  manifest.loader = "fabric";
  SnapshotFile pin = pin_of("mods/sodium.jar", sodium);
  pin.provider = "Modrinth";
  pin.projectId = "AANobbMI";
  pin.releaseId = "OihdIimA";
  const stdfs::path staging = dir_.path() / "receiver";
  const stdfs::path archive = staging / ".kelvo-modpack-download";
  // The manifest inside the archive is an empty object; the pins to fetch come from the manifest
  // passed to the import call.
  ZipBuilder().add("kelvo-pack.json", "{}").write(archive);
  events::EventRecorder recorder;
  SnapshotImportJob job{recorder, "import-1", staging, archive, {}, {}};

  // Two ways to disagree with a release that exists: a digest that is not that of the published
  // file, and the right file claimed for another project. Both must fail with the same sentence,
  // and no jar may be left in staging.
  SnapshotFile other_digest = pin;
  other_digest.sha512 = hash::sha512_hex("something else");
  SnapshotFile other_project = pin;
  other_project.projectId = "Someone";
  for (const auto& p : {other_digest, other_project}) {
    manifest.files = {p};
    EXPECT_THAT(import_code_snapshot(job, manifest),
                FailsSaying("The pinned Modrinth file no longer matches this code's checksums. Nothing was substituted."));
  }
  EXPECT_FALSE(stdfs::exists(staging / "mods/sodium.jar"));

  // Same job and same staging folder as the refused attempts, so this also shows that a refusal
  // does not stand in the way of a later import.
  manifest.files = {pin};
  ASSERT_THAT(import_code_snapshot(job, manifest), HoldsValue());
  EXPECT_EQ(slurp(staging / "mods/sodium.jar"), sodium);
  const auto reports = recorder.payloads("download-progress");
  ASSERT_FALSE(reports.empty());
  // The recorder is shared with the failed attempts, so just the last report is examined. With one
  // pin it stays at 15 while the text already says 1 of 1.
  EXPECT_EQ(reports.back().at("progress"), 15);
  EXPECT_EQ(reports.back().at("detail"), "Downloading pinned file 1 of 1");
}

}  // namespace
}  // namespace kelvo::modpacks
