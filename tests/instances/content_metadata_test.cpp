/*
 * Runs the load, record, save and lock functions behind `.kelvo-content.json` against a real
 * instance folder. Most tests put a file in place or record some items, load the document back and
 * compare it whole or as `section:fileName` strings. A load has no error to report: a file it
 * cannot use gives a default document. Record and save do answer with a failure, and the tests
 * check its sentence. A record merges its items into what the file holds and then replaces the
 * file, so the later tests cover a failed replacement and competition for the lock that keeps this
 * sequence whole.
 */
#include "instances/content_metadata.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/obey_permissions.hpp"

namespace kelvo::instances {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::names_in;
using kelvo::testing::put;
using kelvo::testing::slurp;

// Fixed values fill the fields most tests do not care about. The project id is a parameter because
// it is not part of the key, so it can show which of two entries with the same key was kept.
InstalledContentMetadata item(std::string section, std::string file, std::string project = "p") {
  return InstalledContentMetadata{.section = std::move(section),
                                  .fileName = std::move(file),
                                  .name = "Name",
                                  .version = "1.0",
                                  .source = "Modrinth",
                                  .projectId = std::move(project),
                                  .releaseId = "r",
                                  .iconUrl = std::nullopt,
                                  .hidden = false};
}

// Joins the two fields that identify an entry and keeps the document's order, so one comparison
// checks both which entries exist and where they stand. The other fields are lost here and need
// checks of their own.
std::vector<std::string> files_of(const ContentMetadataDocument& d) {
  std::vector<std::string> out;
  for (const auto& e : d.items) out.push_back(e.section + ":" + e.fileName);
  return out;
}

class ContentMetadataTest : public kelvo::testing::AppWorldTest {
 protected:
  // The instance folder has to exist before a test writes, links or saves the file in it. The
  // metadata file itself is not created, so each test starts without one.
  ContentMetadataTest() { stdfs::create_directories(dir()); }
  stdfs::path dir() const { return instance("pack"); }
  stdfs::path file() const { return dir() / ".kelvo-content.json"; }
  void write(std::string_view text) { put(file(), text); }
};

TEST_F(ContentMetadataTest, MissingFileIsVersionZeroAndAFirstRecordCreatesVersionOne) {
  EXPECT_EQ(load_content_metadata(dir()), ContentMetadataDocument{});
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "a.jar")}), HoldsValue());
  auto doc = load_content_metadata(dir());
  EXPECT_EQ(doc.version, 1);
  EXPECT_EQ(files_of(doc), std::vector<std::string>{"mods:a.jar"});
}

TEST_F(ContentMetadataTest, TextsThatAreNotTheDocumentLoadAsEmpty) {
  // Each text breaks one rule: syntax, the range of `version`, null where a value is needed, text
  // after the object, a repeated key, a missing `releaseId`, a wrong type. A null is not the same
  // as an absent key, since `{}` is accepted in the next test. One bad item discards the whole
  // document, not just that item.
  const std::vector<std::string> broken = {
      "not json",
      R"({"version": 300, "items": []})",
      R"({"version": -1, "items": []})",
      R"({"version": null})",
      R"({"items": null})",
      R"({"version": 1} trailing)",
      R"({"version": 1, "version": 1})",
      R"({"items": [{"section": "mods", "fileName": "a.jar", "name": "A", "version": "1",
                     "source": "Local", "projectId": "p"}]})",
      R"({"items": [{"section": "mods", "fileName": "a.jar", "name": "A", "version": "1",
                     "source": "Local", "projectId": 5, "releaseId": "r"}]})",
      R"({"items": [{"section": "mods", "fileName": "a.jar", "name": "A", "version": "1",
                     "source": "Local", "projectId": "p", "releaseId": "r", "hidden": null}]})",
      R"({"items": [{"section": "mods", "fileName": "a.jar", "fileName": "b.jar", "name": "A",
                     "version": "1", "source": "Local", "projectId": "p", "releaseId": "r"}]})",
  };
  for (const auto& text : broken) {
    write(text);
    EXPECT_EQ(load_content_metadata(dir()), ContentMetadataDocument{}) << text;
  }
}

TEST_F(ContentMetadataTest, OptionalKeysDefaultAndUnknownKeysAreSkipped) {
  // An empty object is a valid document. Its absent version becomes 1 and its absent list becomes
  // empty.
  write("{}");
  auto empty = load_content_metadata(dir());
  EXPECT_EQ(empty.version, 1);
  EXPECT_TRUE(empty.items.empty());

  // Unknown keys sit on both levels, `extra` beside the list and `more` inside an item, and
  // neither makes the item invalid. `iconUrl` and `hidden` are left out to show their defaults.
  write(R"({"extra": {"x": 1}, "items": [{"section": "mods", "fileName": "a.jar", "name": "A",
           "version": "1", "source": "Local", "projectId": "p", "releaseId": "r", "more": true}]})");
  auto doc = load_content_metadata(dir());
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_FALSE(doc.items[0].iconUrl.has_value());
  EXPECT_FALSE(doc.items[0].hidden);
  // Saving writes the defaults out, so the keys the input left out appear as null and false. The
  // unknown keys are not checked after the save.
  ASSERT_THAT(save_content_metadata(dir(), doc), HoldsValue());
  auto text = slurp(file());
  EXPECT_NE(text.find("\"iconUrl\": null"), std::string::npos);
  EXPECT_NE(text.find("\"hidden\": false"), std::string::npos);
}

TEST_F(ContentMetadataTest, WrittenFormIsIndentedInKeyOrderWithoutFinalNewline) {
  ContentMetadataDocument doc{1, {item("mods", "a.jar")}};
  doc.items[0].iconUrl = "https://cdn.example/icon.png";
  ASSERT_THAT(save_content_metadata(dir(), doc), HoldsValue());
  // The whole text is compared, so a change in indentation, key order or the missing final newline
  // fails here even if the file would still load.
  EXPECT_EQ(slurp(file()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"section\": \"mods\",\n"
            "      \"fileName\": \"a.jar\",\n"
            "      \"name\": \"Name\",\n"
            "      \"version\": \"1.0\",\n"
            "      \"source\": \"Modrinth\",\n"
            "      \"projectId\": \"p\",\n"
            "      \"releaseId\": \"r\",\n"
            "      \"iconUrl\": \"https://cdn.example/icon.png\",\n"
            "      \"hidden\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_content_metadata(dir()), doc);

  // The version is written as given, 7 here, and is not set back to 1. An empty list stays on one
  // line as `[]`.
  ASSERT_THAT(save_content_metadata(dir(), ContentMetadataDocument{7, {}}), HoldsValue());
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 7,\n  \"items\": []\n}");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{".kelvo-content.json"}) << "a temporary stayed";
}

TEST_F(ContentMetadataTest, RecordReplacesByKeyAndAppendsInOrder) {
  // The first call already holds one key twice: `a.jar.disabled` and `a.jar` are the same entry
  // once the suffix is ignored.
  ASSERT_THAT(record_installed_content(
                  dir(), {item("mods", "a.jar.disabled"), item("mods", "a.jar", "upper"),
                          item("resourcepacks", "x.zip"), item("mods", "b.jar")}),
              HoldsValue());
  // `A.jar` differs by case; `x.zip` in another section is another key; the
  // enabled name replaces the disabled one; the same key twice keeps the last.
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "A.jar"), item("mods", "x.zip"),
                                               item("mods", "a.jar", "first"),
                                               item("mods", "a.jar.disabled.disabled", "second")}),
              HoldsValue());
  // A replaced entry does not keep its place: the old one goes and the new one is added at the
  // end. `a.jar` stood ahead of `b.jar`, yet its successor `a.jar.disabled.disabled` comes last,
  // after `A.jar` and `mods:x.zip`. The file name is stored as recorded, with its suffixes; they
  // are ignored just for comparing keys.
  auto doc = load_content_metadata(dir());
  EXPECT_EQ(files_of(doc), (std::vector<std::string>{"resourcepacks:x.zip", "mods:b.jar",
                                                     "mods:A.jar", "mods:x.zip",
                                                     "mods:a.jar.disabled.disabled"}));
  EXPECT_EQ(doc.items.back().projectId, "second");
}

TEST_F(ContentMetadataTest, ReplacementIsWholeNothingOfTheOldEntryStays) {
  auto old = item("mods", "a.jar");
  old.hidden = true;
  old.iconUrl = "https://x/icon.png";
  ASSERT_THAT(record_installed_content(dir(), {old}), HoldsValue());
  // This item has no icon and is not hidden. A merge that copied just the fields with a value
  // would leave the old icon address behind.
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "a.jar")}), HoldsValue());
  auto doc = load_content_metadata(dir());
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_FALSE(doc.items[0].hidden);
  EXPECT_FALSE(doc.items[0].iconUrl.has_value());
}

TEST_F(ContentMetadataTest, EmptyRecordTouchesNothingEvenABrokenFile) {
  ASSERT_THAT(record_installed_content(dir(), {}), HoldsValue());
  EXPECT_FALSE(stdfs::exists(file()));
  // With no items the call succeeds without rewriting the file. Recording even one item would
  // replace this broken text, as the next test shows.
  write("{broken");
  ASSERT_THAT(record_installed_content(dir(), {}), HoldsValue());
  EXPECT_EQ(slurp(file()), "{broken");
}

TEST_F(ContentMetadataTest, UnreadableFileCountsAsEmptyAndTheNextRecordReplacesIt) {
  // The item lacks `releaseId`, so the file loads as empty. The record then starts from nothing,
  // and `a.jar` is gone from the result although its other fields were readable.
  write(R"({"version": 1, "items": [{"section": "mods", "fileName": "a.jar", "name": "A",
           "version": "1", "source": "Local", "projectId": "p"}]})");
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "new.jar")}), HoldsValue());
  EXPECT_EQ(files_of(load_content_metadata(dir())), std::vector<std::string>{"mods:new.jar"});

  {
    // Root normally passes permission checks, so without this guard mode 0 would not stop the read
    // when the tests run as root. The mode is set back before the guard ends.
    kelvo::testing::ObeyPermissions obey;  // root too
    ::chmod(file().c_str(), 0);
    EXPECT_EQ(load_content_metadata(dir()), ContentMetadataDocument{});
    ::chmod(file().c_str(), 0644);
  }
  // A folder under the name is unreadable too, and cannot be replaced.
  stdfs::remove(file());
  // A file cannot be renamed over a folder, so the record fails at its last step. That step has
  // its own sentence, different from the one for a folder that cannot be written to.
  stdfs::create_directories(file() / "x");
  EXPECT_EQ(load_content_metadata(dir()), ContentMetadataDocument{});
  EXPECT_THAT(record_installed_content(dir(), {item("mods", "a.jar")}),
              FailsSaying("The installed content metadata could not be finalized."));
}

TEST_F(ContentMetadataTest, LinkedMetadataFileIsNotFollowed) {
  // The target is a valid document with an entry. If the load followed the link, `o.jar` would
  // show up; a broken target would look empty either way and prove nothing.
  auto outside = put(root() / "outside.json",
                     R"({"items": [{"section": "mods", "fileName": "o.jar", "name": "O", "version": "1",
                        "source": "Local", "projectId": "p", "releaseId": "r"}]})");
  stdfs::create_symlink(outside, file());
  EXPECT_EQ(load_content_metadata(dir()), ContentMetadataDocument{});
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "a.jar")}), HoldsValue());
  // The link was replaced by a file; what it pointed to is unchanged.
  EXPECT_FALSE(stdfs::is_symlink(file()));
  // Both checks are needed: the old entry is still in the target, and the new one was not written
  // through the link.
  EXPECT_NE(slurp(outside).find("o.jar"), std::string::npos);
  EXPECT_EQ(slurp(outside).find("a.jar"), std::string::npos);
}

TEST_F(ContentMetadataTest, FailedSaveKeepsThePreviousFile) {
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "a.jar")}), HoldsValue());
  auto before = slurp(file());
  // Mode 0555 forbids new names in the folder but leaves the mode of the existing file alone. A
  // save that rewrote the file in place would not be stopped by it, so the expected failure also
  // shows that saving needs a new file beside the old one. The mode must be set back afterwards so
  // that the folder can be cleaned up.
  kelvo::testing::ObeyPermissions obey;  // root too
  ::chmod(dir().c_str(), 0555);
  EXPECT_THAT(record_installed_content(dir(), {item("mods", "b.jar")}),
              FailsSaying("The installed content metadata could not be saved."));
  ::chmod(dir().c_str(), 0755);
  EXPECT_EQ(slurp(file()), before);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{".kelvo-content.json"});
}

TEST_F(ContentMetadataTest, TextThatIsNotUtf8CannotBePrepared) {
  // The byte FF cannot occur in UTF-8, so the document has no valid JSON text. The save fails
  // before a file appears under the final name.
  EXPECT_THAT(save_content_metadata(dir(), {1, {item("mods", "bad\xFF.jar")}}),
              FailsSaying("The installed content metadata could not be prepared."));
  EXPECT_FALSE(stdfs::exists(file()));
}

TEST_F(ContentMetadataTest, ConcurrentRecordsIntoOneInstanceLoseNothing) {
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Half the writers reach the instance through another spelling of
        // its path: the lock is keyed by the canonical folder.
        auto path = t % 2 == 0 ? dir() : dir() / ".." / "pack";
        // Names such as `t3-7.jar` differ for each thread and step, so no entry can replace
        // another. Without a lock around the whole read and write, two threads could load the same
        // list and the later save would drop the other's entry.
        auto r = record_installed_content(path, {item("mods", fmt::format("t{}-{}.jar", t, i))});
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto doc = load_content_metadata(dir());
  // 8 threads with 25 records each must leave 200 entries; a smaller count means a lost update.
  EXPECT_EQ(doc.items.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Another process of the launcher (`invoke` beside the window) sees the lock
// as an advisory lock on a file outside the instance folder.
TEST_F(ContentMetadataTest, TheLockIsAlsoHeldAgainstOtherProcessesOutsideTheInstance) {
  const auto lock_file = content_metadata_lock_file(dir());
  EXPECT_EQ(lock_file, data() / "locks" / "instances" / "pack.lock");
  // Stands in for another process. An flock belongs to the open file description, so a second open
  // in this same process conflicts just as a foreign one would. LOCK_NB makes the probe answer at
  // once, and closing the descriptor gives up whatever it got.
  const auto other_process_can_lock = [&] {
    // Without O_CREAT the probe cannot create the lock file itself.
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;  // no lock file, nothing held
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    ContentMetadataLock outer(dir());
    EXPECT_FALSE(other_process_can_lock());
    {
      ContentMetadataLock inner(dir() / ".." / "pack");  // re-entrant on this thread
      EXPECT_FALSE(other_process_can_lock());
    }
    EXPECT_FALSE(other_process_can_lock()) << "the inner holder let go of the outer one's lock";
    // Recording under a lock this thread already holds must go through and not wait for itself.
    ASSERT_THAT(record_installed_content(dir(), {item("mods", "a.jar")}), HoldsValue());
  }
  EXPECT_TRUE(other_process_can_lock());
  // The lock file has left no trace in the instance folder, which holds just the recorded
  // metadata.
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{".kelvo-content.json"});
}

TEST(ContentMetadataHelpers, KeepOnlyClientModEntriesDropsOtherModsInPlace) {
  std::vector<InstalledContentMetadata> items = {
      item("mods", "sodium.jar", "sodium"), item("resourcepacks", "x.zip", "pack"),
      item("mods", "kelvo-client-1.20.1.jar", "kelvo-client"), item("mods", "other.jar", "Kelvo-Client"),
      item("shaders", "bsl.zip", "bsl")};
  // Entries outside `mods` stay whatever their project is. `other.jar` is dropped although its
  // project id is `Kelvo-Client`, so an id that matches apart from its capitals is not enough.
  keep_only_client_mod_entries(items);
  EXPECT_EQ(files_of({1, items}), (std::vector<std::string>{"resourcepacks:x.zip",
                                                           "mods:kelvo-client-1.20.1.jar",
                                                           "shaders:bsl.zip"}));
}

TEST(ContentMetadataHelpers, RemoveByKeyIgnoresEveryDisabledSuffix) {
  ContentMetadataDocument doc{1,
                              {item("mods", "a.jar"), item("mods", "b.jar"),
                               item("mods", "a.jar.disabled.disabled"), item("worlds", "a.jar")}};
  // The argument and both matching entries shorten to `a.jar`, hence the count of 2.
  // `worlds:a.jar` stays because the section is part of the key.
  EXPECT_EQ(remove_content_by_key(doc, "mods", "a.jar.disabled"), 2u);
  EXPECT_EQ(files_of(doc), (std::vector<std::string>{"mods:b.jar", "worlds:a.jar"}));
}

}  // namespace
}  // namespace kelvo::instances
