// The providers' records as the catalogue reads them, and the records it
// writes for the window: tables of answers that read and answers refused
// whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/curseforge_records.hpp"
#include "content/modrinth_records.hpp"
#include "content/records.hpp"
#include "content/search.hpp"
#include "support/matchers.hpp"

namespace kelvo::content {
namespace {

// Passes only when the body parses and the reader then accepts the root, so a refused row does not
// say which of the two stages turned it down. The parsed document stays alive until the reader has
// answered.
template <class Read>
bool reads(std::string_view body, Read&& read) {
  auto doc = json::parse(body);
  return doc.has_value() && read(doc->root()).has_value();
}

// Holds the members without their braces, so a row can append more members after a comma.
// Appending "id":1 again thus gives the same object a duplicate key.
const std::string kFile = R"("id":1,"modId":2,"displayName":"d","fileName":"f","fileLength":3)";

TEST(CurseForgeRecords, FilesReadAndRefuseAsTheirRulesSay) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Puts one file's members into a complete one-entry answer. The rows about "data" or
  // "pagination" themselves write out their whole body instead.
  auto page = [](std::string file) { return R"({"data":[{)" + file + R"(}],"pagination":{"totalCount":1,"index":0}})"; };
  // A repeated unknown key passes while a repeated "id" is refused. Null is accepted for
  // downloadUrl but not for gameVersions, and algo fits up to 255 but not 256. Whole numbers must
  // also be written as such: 1e3 and 3.0 are refused in spite of their whole values, and
  // 18446744073709551616 is 2^64, one more than 64 bits hold.
  for (const auto& c : std::vector<Case>{
           {page(kFile), true},
           {page(kFile + R"(,"downloadUrl":null,"x":1,"x":2)"), true},
           {page(kFile + R"(,"downloadUrl":"")"), true},
           {page(kFile + R"(,"hashes":[{"algo":255,"value":""}],"dependencies":[{"modId":0,"relationType":3,"extra":[]}])"), true},
           {page(kFile + R"(,"hashes":[{"algo":256,"value":"a"}])"), false},
           {page(kFile + R"(,"dependencies":[{"modId":1,"relationType":3.0}])"), false},
           {page(kFile + R"(,"dependencies":[{"modId":1}])"), false},
           {page(kFile + R"(,"gameVersions":null)"), false},
           {page(kFile + R"(,"id":1)"), false},
           {page(R"("id":-1,"modId":2,"displayName":"d","fileName":"f","fileLength":3)"), false},
           {page(R"("id":1e3,"modId":2,"displayName":"d","fileName":"f","fileLength":3)"), false},
           {page(R"("id":"1","modId":2,"displayName":"d","fileName":"f","fileLength":3)"), false},
           {page(R"("id":18446744073709551616,"modId":2,"displayName":"d","fileName":"f","fileLength":3)"), false},
           {page(R"("id":1,"modId":2,"displayName":"d","filename":"f","fileLength":3)"), false},
           {R"({"data":[],"pagination":{"totalCount":0}})", true},
           {R"({"data":[]})", false},
           {R"({"data":null,"pagination":{"totalCount":0}})", false},
       })
    EXPECT_EQ(reads(c.body, read_curseforge_files), c.ok) << c.body;
  // The answer for a single file has an object under "data" and needs no pagination. Null there is
  // refused, while blanks and a newline after the document do no harm.
  EXPECT_FALSE(reads(R"({"data":null})", read_curseforge_file_response));
  EXPECT_TRUE(reads("{\"data\":{" + kFile + "}}  \n", read_curseforge_file_response));
}

TEST(CurseForgeRecords, ProjectsReadAndRefuseAsTheirRulesSay) {
  // Ends right after the colon of downloadCount, so each row begins with that value and may go on
  // with further members.
  const std::string base = R"("id":0,"name":"n","summary":"s","downloadCount":)";
  auto search = [](std::string project) { return R"({"data":[{)" + project + R"(}],"pagination":{"totalCount":1}})"; };
  struct Case {
    std::string body;
    bool ok;
  };
  // Unlike the ids, the download count may be a fraction, an exponent or a negative number, but
  // not a string. A null logo counts as having none, yet a logo object must carry a real
  // thumbnailUrl, so null inside it refuses the answer.
  for (const auto& c : std::vector<Case>{
           {search(base + "1234"), true},
           {search(base + "1234.5"), true},
           {search(base + "1.2e3,\"logo\":null,\"links\":null"), true},
           {search(base + "-5"), true},
           {search(base + "\"12\""), false},
           {search(base + "1,\"logo\":{\"thumbnailUrl\":null}"), false},
           {search(base + "1,\"authors\":null"), false},
           {search(base + "1,\"authors\":[{\"id\":1}]"), false},
           {search(base + "1,\"latestFilesIndexes\":[{\"fileId\":1}]"), false},
           {search(base + "1,\"screenshots\":[{\"title\":\"t\"}]"), false},
           {search(R"("id":1,"name":null,"summary":"s","downloadCount":1)"), false},
       })
    EXPECT_EQ(reads(c.body, read_curseforge_search), c.ok) << c.body;
  // An empty description is still a text and reads, whereas null does not.
  EXPECT_TRUE(reads(R"({"data":""})", read_curseforge_description_response));
  EXPECT_FALSE(reads(R"({"data":null})", read_curseforge_description_response));
  // The count arrives as a floating-point number and is brought into the unsigned range: the
  // fraction is cut (1234.9 gives 1234), negatives become 0, and 1e30 stops at the largest 64-bit
  // value. A bare cast of the last two would be undefined.
  EXPECT_EQ(whole_download_count(1234.9), 1234u);
  EXPECT_EQ(whole_download_count(-1), 0u);
  EXPECT_EQ(whole_download_count(1e30), UINT64_MAX);
}

TEST(ModrinthRecords, ReleasesAndProjectsReadAndRefuseAsTheirRulesSay) {
  // The closing brace is left off on purpose: each row adds its own members and then closes the
  // object.
  const std::string release = R"({"id":"a","project_id":"p","name":"n","version_number":"1")";
  struct Case {
    std::string body;
    bool ok;
  };
  // An unknown dependency_type reads but a missing one does not. Null is fine for hashes and
  // refused for primary and files. One bad release refuses the whole list, as the second entry
  // without version_number shows, and so does a second value after the list.
  for (const auto& c : std::vector<Case>{
           {"[]", true},
           {"[" + release + "}]", true},
           {"[" + release + R"(,"dependencies":[{"dependency_type":"whatever","version_id":null}]}])", true},
           {"[" + release + R"(,"files":[{"url":"u","filename":"f","size":0,"hashes":null}]}])", true},
           {"[" + release + R"(,"files":[{"url":"u","filename":"f","size":0,"primary":null}]}])", false},
           {"[" + release + R"(,"files":[{"url":"u","filename":"f","size":2e3}]}])", false},
           {"[" + release + R"(,"dependencies":[{"project_id":"x"}]}])", false},
           {"[" + release + R"(,"files":null}])", false},
           {"[" + release + R"(,"id":"a"}])", false},
           {"[" + release + "}," + R"({"id":"b","project_id":"p","name":"n"}])", false},
           {"[" + release + "}] []", false},
       })
    EXPECT_EQ(reads(c.body, read_modrinth_releases), c.ok) << c.body;
  // Leaving out body, gallery or license is fine, as the first row shows, but null for body or
  // gallery is refused, and the license must be an object instead of a bare name.
  for (const auto& c : std::vector<Case>{
           {R"({"id":"a","project_type":"mod"})", true},
           {R"({"id":"a","project_type":"mod","license":{"id":"MIT"},"gallery":[{"url":"u","x":1}]})", true},
           {R"({"id":"a","project_type":"mod","body":null})", false},
           {R"({"id":"a","project_type":"mod","gallery":null})", false},
           {R"({"id":"a","project_type":"mod","license":"MIT"})", false},
           {R"({"id":"a","project_type":"mod","gallery":[{"title":"t"}]})", false},
       })
    EXPECT_EQ(reads(c.body, read_modrinth_project_detail), c.ok) << c.body;
  // 18446744073709551615 is the largest unsigned 64-bit value and reads; one more is refused
  // instead of wrapping to 0. The slug is required of a hit, while icon_url may be empty or
  // absent.
  for (const auto& c : std::vector<Case>{
           {R"({"hits":[],"total_hits":0})", true},
           {R"({"hits":[{"project_id":"a","slug":"s","title":"t","description":"d","author":"x","downloads":18446744073709551615,"icon_url":""}],"total_hits":1})", true},
           {R"({"hits":[{"project_id":"a","slug":"s","title":"t","description":"d","author":"x","downloads":18446744073709551616}],"total_hits":1})", false},
           {R"({"hits":[{"project_id":"a","title":"t","description":"d","author":"x","downloads":1}],"total_hits":1})", false},
           {R"({"hits":[],"total_hits":-1})", false},
           {R"({"hits":[],"total_hits":1e3})", false},
       })
    EXPECT_EQ(reads(c.body, read_modrinth_search), c.ok) << c.body;
}

TEST(ResultRecords, EveryKeyIsWrittenInOrderWithNullForAbsentTexts) {
  // The name mixes what JSON must escape (quote, backslash, the control byte 1) with é, which has
  // to come out as it is and not as an escape.
  ContentInstallPlan plan{{ContentInstallFile{"p", "r", "N \"q\" \\ \x01 é", "1", "f.jar", "https://cdn.modrinth.com/f.jar",
                                              std::nullopt, true, std::nullopt, std::nullopt}},
                          1};
  // Comparing the whole text pins the order of the keys as well as their values. The absent icon
  // and hashes appear as null and are not dropped.
  EXPECT_EQ(json::to_compact(write_content_install_plan(plan)),
            R"({"files":[{"projectId":"p","releaseId":"r","name":"N \"q\" \\ \u0001 é","versionNumber":"1","fileName":"f.jar",)"
            R"("downloadUrl":"https://cdn.modrinth.com/f.jar","iconUrl":null,"isDependency":true,"sha1":null,"sha512":null}],)"
            R"("dependencyCount":1})");
  EXPECT_EQ(json::to_compact(write_content_search_page({})), R"({"projects":[],"total":0})");
  // Default values show the difference between empty and absent: plain texts are written as "",
  // and only the optional downloadUrl becomes null.
  EXPECT_EQ(json::to_compact(write_content_release(ContentRelease{})),
            R"({"id":"","displayName":"","versionNumber":"","gameVersions":[],"loaders":[],"dependencyCount":0,)"
            R"("fileName":"","downloadUrl":null,"fileSize":0})");
}

}  // namespace
}  // namespace kelvo::content
