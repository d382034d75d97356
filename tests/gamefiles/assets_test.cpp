// Asset install against the fake Mojang services.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "gamefiles/asset_plan.hpp"
#include "gamefiles/assets.hpp"
#include "gamefiles/file_stamps.hpp"
#include "gamefiles/version_metadata.hpp"
#include "support/app_world.hpp"
#include "support/fake_https.hpp"
#include "support/fake_mojang.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeMojang;
using ::kelvo::testing::FakeVersionSpec;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::kMojangAssetHost;
using ::kelvo::testing::TempDir;

const std::string kObjectBase = "https://resources.download.minecraft.net";

// Runs real installs into a temporary folder against the fake server. The member order counts: the
// server is made first and destroyed last, after the guard of the seam and the fake Mojang that
// was given it, and the client is made once the seam is in place.
class AssetInstall : public ::testing::Test {
 protected:
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeMojang mojang{server};
  GameDownloadClient client = make_game_download_client(endpoints::Endpoints{});
  TempDir dir;
  ::kelvo::testing::EventLog events;

  // Reads the reference out of the published version's JSON with the program's own reader, so the
  // install gets it the way a launch would. The version must carry an asset index, since the value
  // is dereferenced unchecked.
  AssetIndexReference reference_of(const ::kelvo::testing::FakeVersion& v) {
    auto m = read_version_metadata(v.json);
    EXPECT_THAT(m, HoldsValue());
    return *m->asset_index;
  }
  // Each call works on the same folder and the same client, so a second call in a test meets what
  // the first left behind.
  Status install(const AssetIndexReference& ref) {
    return install_game_assets(client, ref, dir / "assets", events, "launch-i", kObjectBase);
  }
  // Joins percentage and text into one string, such as "83 Checking assets 75 of 75", so that a
  // single comparison covers both.
  std::vector<std::string> details() {
    std::vector<std::string> out;
    for (const auto& p : events.payloads("download-progress")) {
      out.push_back(std::to_string(p["progress"].get<int>()) + " " + p["detail"].get<std::string>());
    }
    return out;
  }
  // Leaves out requests to other hosts, so fetching the index doesn't count as fetching an object.
  std::vector<std::string> object_requests() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.host == kMojangAssetHost) out.push_back(r.path);
    }
    return out;
  }
};

TEST_F(AssetInstall, CountsEveryEntryButFetchesEachObjectOnce) {
  FakeVersionSpec spec;
  // Sixty objects and fifteen more entries that repeat some of them: 75 entries to report, but 60
  // files to fetch.
  spec.asset_count = 60;
  spec.duplicate_assets = 15;
  const auto& v = mojang.publish_version(spec);
  ASSERT_THAT(install(reference_of(v)), HoldsValue());

  const auto requested = object_requests();
  EXPECT_EQ(requested.size(), 60u);
  // A set drops repeats, so an equal size means that no path was asked for twice.
  EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()).size(), 60u);
  // Downloads run side by side, but no more than twelve at once.
  EXPECT_LE(server.peak_in_flight(), 12u);
  for (const auto& [hash, bytes] : v.objects) {
    EXPECT_EQ(dir.read(stdfs::path("assets/objects") / hash.substr(0, 2) / hash), bytes);
  }
  EXPECT_EQ(dir.read("assets/indexes/" + v.asset_index_id + ".json"), v.asset_index);

  const auto d = details();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back(), "83 Checking assets 75 of 75");
  for (const auto& line : d) {
    // Skips the seven characters of "assets " and reads up to the next space, so "83 Checking
    // assets 75 of 75" gives 75. Reports are due at multiples of 25 and at the final entry.
    const auto done = std::stoul(line.substr(line.find("assets ") + 7));
    EXPECT_TRUE(done % 25 == 0 || done == 75) << line;
  }
}

TEST_F(AssetInstall, SecondInstallVerifiesWithoutFetchingAndStillReports) {
  const auto& v = mojang.publish_version({});
  const auto ref = reference_of(v);
  ASSERT_THAT(install(ref), HoldsValue());
  server.clear_requests();
  events.clear();
  ASSERT_THAT(install(ref), HoldsValue());
  // Not even the index is requested again: the copy on disk is checked against the reference and
  // used.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(details().back(), "83 Checking assets 43 of 43");
}

TEST_F(AssetInstall, AKeptPlanIsUsedOnlyWhenIntactAndMadeFromTheSameIndex) {
  const auto& v = mojang.publish_version({});
  const auto ref = reference_of(v);
  ASSERT_THAT(install(ref), HoldsValue());
  const auto plan_file = dir / "assets/indexes" / (v.asset_index_id + ".json.plan");
  // The plan is kept beside the index and is bound to its SHA-1, so reading it takes both the file
  // and the hash it should belong to.
  ASSERT_TRUE(read_asset_plan(plan_file, ref.sha1).has_value());
  const std::string other_index = std::string(40, 'a');
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"one byte flipped",
       [&] {
         std::string bytes = dir.read(plan_file);
         // Flipping one bit keeps the length, so the content itself has to be checked to notice
         // it.
         bytes[bytes.size() / 2] ^= 1;
         dir.write(plan_file, bytes);
       }},
      {"cut short", [&] { stdfs::resize_file(plan_file, stdfs::file_size(plan_file) - 70); }},
      {"made from another index",
       [&] {
         // This plan is whole and well formed, and only the index it names is wrong. If it were
         // used, the progress would end at "1 of 1" instead of 43.
         AssetPlan foreign;
         foreign.objects.push_back({std::string(40, 'b'), 5, 1});
         foreign.total_entries = 1;
         ASSERT_THAT(write_asset_plan(plan_file, other_index, foreign), HoldsValue());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    server.clear_requests();
    events.clear();
    ASSERT_THAT(install(ref), HoldsValue());
    // The plan is made again from the index on disk, without any request.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(details().back(), "83 Checking assets 43 of 43");
    const auto rebuilt = read_asset_plan(plan_file, ref.sha1);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->total_entries, 43u);
    EXPECT_FALSE(read_asset_plan(plan_file, other_index).has_value());
  }
}

TEST_F(AssetInstall, DamagedObjectIsFetchedAgain) {
  const auto& v = mojang.publish_version({});
  const auto ref = reference_of(v);
  ASSERT_THAT(install(ref), HoldsValue());
  const std::string hash = v.objects.begin()->first;
  const auto object = dir / "assets/objects" / hash.substr(0, 2) / hash;
  // The file is still there under its right name, so a look at its presence alone would miss the
  // damage.
  dir.write(object, "damaged");
  server.clear_requests();
  ASSERT_THAT(install(ref), HoldsValue());
  // One request in total: the intact objects are left alone.
  EXPECT_THAT(object_requests(), ::testing::ElementsAre("/" + hash.substr(0, 2) + "/" + hash));
  EXPECT_EQ(dir.read(object), v.objects.at(hash));
}

TEST_F(AssetInstall, CorruptObjectFromTheServerFailsAndLeavesNothing) {
  const auto& v = mojang.publish_version({});
  const std::string hash = v.objects.rbegin()->first;
  // Answers for this one object with bytes that don't match its hash; the other objects are served
  // as published.
  mojang.serve(kObjectBase + "/" + hash.substr(0, 2) + "/" + hash, Answer::text("not it"));
  EXPECT_THAT(install(reference_of(v)),
              FailsWith("A downloaded Minecraft file failed its integrity check."));
  EXPECT_FALSE(stdfs::exists(dir / "assets/objects" / hash.substr(0, 2) / hash));
  // Looks through all object folders, as the downloads of other objects may have been under way
  // when this one failed. None may leave a partial file behind.
  for (const auto& e : stdfs::recursive_directory_iterator(dir / "assets/objects")) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

TEST_F(AssetInstall, ProgressForThreeThousandPresentObjects) {
  FakeVersionSpec spec;
  spec.asset_count = 3000;
  spec.duplicate_assets = 0;
  const auto& v = mojang.publish_version(spec);
  // Already on disk: each is read and hashed, none fetched, progress still sent.
  for (const auto& [hash, bytes] : v.objects) {
    dir.write(stdfs::path("assets/objects") / hash.substr(0, 2) / hash, bytes);
  }
  ASSERT_THAT(install(reference_of(v)), HoldsValue());
  EXPECT_TRUE(object_requests().empty());
  const auto d = details();
  // 3000 entries with a report every 25 make 120.
  ASSERT_EQ(d.size(), 120u);
  EXPECT_EQ(d.front(), "45 Checking assets 25 of 3000");
  // The 60th report stands at 60 × 25 = 1500, halfway. The percentage runs from 45 to 83, so it
  // shows 45 + 19 = 64.
  EXPECT_EQ(d[59], "64 Checking assets 1500 of 3000");
  EXPECT_EQ(d.back(), "83 Checking assets 3000 of 3000");
}

// With verification records an installed object is taken from its record,
// nothing hashed and nothing fetched, until it changes: then it is found
// and fetched again, also when only its change time tells, and a link in
// its place or in place of its folder is never taken for it.
TEST_F(AssetInstall, RecordedObjectsAreTakenFromTheirRecordsUntilTheyChange) {
  FakeVersionSpec spec;
  spec.asset_count = 900;  // enough to be checked on several threads
  spec.duplicate_assets = 0;
  const auto& v = mojang.publish_version(spec);
  const auto ref = reference_of(v);
  const auto index = dir / kVerifiedFilesIndex;
  // Stands for a new run of the program: the records are read from disk again and the count of
  // hashed files starts over. On the first call there is no index yet and the step for its time is
  // skipped.
  auto reload_records = [&] {
    // Every record well older than its index: none is racy.
    if (stdfs::exists(index)) {
      const auto later = std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(5);
      // The access time is left as it is and the modification time is set five seconds ahead.
      const struct timespec times[2] = {{0, UTIME_OMIT},
                                        {std::chrono::duration_cast<std::chrono::seconds>(later).count(), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
    }
    client.verified = std::make_shared<VerifiedFiles>(dir.path(), index);
  };
  reload_records();
  ASSERT_THAT(install(ref), HoldsValue());
  // The second install hashes what the first fetched and records it.
  ASSERT_THAT(install(ref), HoldsValue());
  // Until it is saved the record lives in memory; without this the reload below would find
  // nothing.
  ASSERT_THAT(client.verified->save(), HoldsValue());

  reload_records();
  server.clear_requests();
  events.clear();
  ASSERT_THAT(install(ref), HoldsValue());
  // No file was hashed, yet all 900 count as checked, so they were taken from their records.
  EXPECT_EQ(client.verified->hashed(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(details().back(), "83 Checking assets 900 of 900");

  const auto object_path = [&](const std::string& hash) {
    return dir / "assets/objects" / hash.substr(0, 2) / hash;
  };
  const auto outside = dir / "outside";
  stdfs::create_directories(outside);
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&, const std::string&)> change;
  };
  // The first change leaves size and modification time as they were. The second leaves the right
  // bytes within reach through the link, so a check that follows links would accept it. The third
  // leaves nothing to check.
  const Case cases[] = {
      {"one byte changed, size and modification time put back",
       [](const stdfs::path& p, const std::string&) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         std::string bytes = ::kelvo::testing::slurp(p);
         bytes[bytes.size() / 2] ^= 1;
         ::kelvo::testing::put(p, bytes);
         // Puts the old modification time back. The change time can't be set this way and moves on
         // with the call, so it is what gives the file away.
         const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"replaced by a link to an intact copy",
       [&](const stdfs::path& p, const std::string& hash) {
         const auto copy = outside / hash;
         stdfs::copy_file(p, copy);
         stdfs::remove(p);
         stdfs::create_symlink(copy, p);
       }},
      {"removed", [](const stdfs::path& p, const std::string&) { stdfs::remove(p); }},
  };
  auto object = v.objects.begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes the next object, so none works on a file that an earlier one touched. After
    // the loop the iterator stands on a fourth, used for the folder below.
    const auto& [hash, bytes] = *object++;
    c.change(object_path(hash), hash);
    reload_records();
    server.clear_requests();
    ASSERT_THAT(install(ref), HoldsValue());
    EXPECT_THAT(object_requests(), ::testing::ElementsAre("/" + hash.substr(0, 2) + "/" + hash));
    // The link itself must be replaced by a regular file; writing through it would change the copy
    // outside.
    EXPECT_FALSE(stdfs::is_symlink(object_path(hash)));
    EXPECT_EQ(dir.read(stdfs::path("assets/objects") / hash.substr(0, 2) / hash), bytes);
    // Only the changed object can have been hashed again.
    EXPECT_LE(client.verified->hashed(), 1u);
    // The fetched object is recorded at the next check.
    ASSERT_THAT(install(ref), HoldsValue());
    ASSERT_THAT(client.verified->save(), HoldsValue());
  }

  // A folder of objects moved elsewhere, a link in its place: its files
  // keep their records' stamps, yet nothing is taken or written through it.
  const std::string prefix = object->first.substr(0, 2);
  const auto folder = dir / "assets/objects" / prefix;
  const auto folder_copy = outside / prefix;
  // Moving a folder leaves the files in it untouched, their times included, so the records alone
  // would still match.
  stdfs::rename(folder, folder_copy);
  stdfs::create_directory_symlink(folder_copy, folder);
  std::set<std::string> before;
  for (const auto& e : stdfs::directory_iterator(folder_copy)) before.insert(e.path().filename().string());
  reload_records();
  EXPECT_THAT(install(ref), FailsWith("A game file path is unsafe."));
  std::set<std::string> after;
  for (const auto& e : stdfs::directory_iterator(folder_copy)) after.insert(e.path().filename().string());
  // The same names before and after: the refused install put no object or partial file into the
  // folder behind the link.
  EXPECT_EQ(after, before);
}

// An index served by the fake under a made-up address, with its reference.
AssetIndexReference serve_index(FakeMojang& mojang, const std::string& body) {
  const std::string url = FakeHttps::url(::kelvo::testing::kMojangMetaHost,
                                         "/v1/packages/" + FakeMojang::sha1(body) + "/odd.json");
  mojang.serve(url, Answer::json(body));
  // Hash and size are those of the body, so the index passes its integrity check and a test sees
  // how its content is judged.
  return AssetIndexReference{"odd", url, FakeMojang::sha1(body), body.size()};
}

TEST_F(AssetInstall, EmptyIndexSucceedsWithoutProgress) {
  ASSERT_THAT(install(serve_index(mojang, R"({"objects":{}})")), HoldsValue());
  // Without entries there is no final one to report, so no event is sent at all.
  EXPECT_TRUE(events.entries().empty());
}

TEST_F(AssetInstall, InvalidHashesAndIndexesAreRefusedBeforeAnyObjectIsFetched) {
  // The first two have a hash that is too short or has a letter outside a to f, in the second
  // entry, so the entry before it shows whether fetching waits for the whole index. The others
  // lack a size or have a list where an object belongs.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"objects":{"a":{"hash":"ab12","size":1},"b":{"hash":"a","size":1}}})",
       "The Minecraft asset index contains an invalid hash."},
      {R"({"objects":{"a":{"hash":"ab12","size":1},"b":{"hash":"abg1","size":1}}})",
       "The Minecraft asset index contains an invalid hash."},
      {R"({"objects":{"a":{"hash":"ab12"}}})", "The Minecraft asset index is invalid."},
      {R"({"objects":[]})", "The Minecraft asset index is invalid."},
  };
  for (const auto& [body, sentence] : cases) {
    SCOPED_TRACE(body);
    server.clear_requests();
    EXPECT_THAT(install(serve_index(mojang, body)), FailsWith(sentence));
    EXPECT_TRUE(object_requests().empty());
  }
}

TEST_F(AssetInstall, UpperCaseHashPassesAndNamesItsFolderAsWritten) {
  const std::string bytes = "upper";
  std::string hash = FakeMojang::sha1(bytes);
  // The cast to unsigned char comes first because toupper is undefined for negative values.
  for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  mojang.serve(kObjectBase + "/" + hash.substr(0, 2) + "/" + hash, Answer::text(bytes));
  const std::string body =
      R"({"objects":{"x":{"hash":")" + hash + R"(","size":)" + std::to_string(bytes.size()) + "}}}";
  // The digest of the bytes has to be compared without regard to case, or the intact file would be
  // refused.
  ASSERT_THAT(install(serve_index(mojang, body)), HoldsValue());
  // Folder and file keep the upper case of the index; lowering it would put the object under a
  // name that differs from the one in the index.
  EXPECT_EQ(dir.read(stdfs::path("assets/objects") / hash.substr(0, 2) / hash), bytes);
}

TEST_F(AssetInstall, IndexIdThatLeavesTheIndexesFolderIsRefused) {
  auto ref = serve_index(mojang, R"({"objects":{}})");
  // The id becomes part of the index's file name, so this one would leave assets/indexes and end
  // up two folders higher. It must be refused before the first request.
  ref.id = "../../escape";
  EXPECT_THAT(install(ref), FailsWith("A game file path is unsafe."));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace kelvo::gamefiles
