/*
 * Checks how an instance id becomes a folder path and how the content folders are created in it.
 * There are two resolvers: the light one checks the id and builds the path, while the contained
 * one also needs an existing folder whose canonical path is a direct child of the canonical
 * `instances` folder. Most tests give both the same id or link to show where they differ. The rest
 * cover ids refused before any file access, a missing data folder and a creation that stops half
 * way.
 */
#include "instances/content_sections.hpp"
#include "instances/instance_dirs.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"

namespace kelvo::instances {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::names_in;
using kelvo::testing::put;
using kelvo::testing::slurp;

class InstanceDirsTest : public kelvo::testing::AppWorldTest {};

// The id is a std::string because one case has a NUL in the middle, where a C string would end.
// The reason is printed when a case fails, since some ids are empty or hard to read.
struct HostileId {
  std::string id;
  const char* why;
};

// Ids that must never reach the disk: they would leave `instances`, name a
// Windows device or hide a different name behind a NUL.
const std::vector<HostileId> kHostileIds = {
    {"", "empty"},
    {".", "dot"},
    {"..", "parent"},
    {"my.pack", "dot inside"},
    {"my pack", "space"},
    {"a/b", "slash"},
    {"a\\b", "backslash"},
    {"C:x", "drive prefix"},
    {std::string("ok\0evil", 7), "NUL"},
    {"caf\xC3\xA9", "non-ASCII letter"},
    {"CON", "device name"},
    {"nul", "device name, small letters"},
    {"com1", "numbered device"},
    {"LPT9", "numbered device"},
};

TEST_F(InstanceDirsTest, HostileIdsAreRefusedByEveryGateBeforeAnyFileAccess) {
  for (const auto& [id, why] : kHostileIds) {
    SCOPED_TRACE(why);
    EXPECT_THAT(validate_instance_folder_name(id), FailsSaying("The instance folder name is invalid."));
    EXPECT_THAT(resolve_instance_dir(app(), id), FailsSaying("The instance folder name is invalid."));
    // The contained resolver has its own sentence for a bad id, while creation shares the one of
    // the light resolver.
    EXPECT_THAT(resolve_contained_instance_dir(app(), id), FailsSaying("Invalid instance ID."));
    EXPECT_THAT(create_instance_structure(app(), id),
                FailsSaying("The instance folder name is invalid."));
  }
  // Nothing has made the data folder before this point, so its absence shows that all refusals
  // came before the first write.
  EXPECT_FALSE(stdfs::exists(data())) << "a refused id created something";
}

TEST_F(InstanceDirsTest, PlainIdsResolveToTheirFolderWithoutCreatingIt) {
  auto dir = resolve_instance_dir(app(), "Survival_2-B");
  ASSERT_THAT(dir, HoldsValue());
  EXPECT_EQ(*dir, instance("Survival_2-B"));
  EXPECT_FALSE(stdfs::exists(*dir));
  // Devices are whole names only: a longer name that starts like one is fine.
  EXPECT_THAT(resolve_instance_dir(app(), "console"), HoldsValue());
  // `com1` is refused as a device, but `com10` has one more digit and is an ordinary name.
  EXPECT_THAT(resolve_instance_dir(app(), "com10"), HoldsValue());
}

TEST_F(InstanceDirsTest, ContainedResolverLimitsIdsTo120Bytes) {
  // 120 bytes are accepted and 121 are refused. The light resolver takes the longer id, so the
  // limit belongs to the contained one alone.
  std::string id120(120, 'a'), id121(121, 'a');
  // The contained resolver needs an existing folder, so without this line the id of 120 bytes
  // would fail for another reason.
  stdfs::create_directories(instance(id120));
  auto ok120 = resolve_contained_instance_dir(app(), id120);
  ASSERT_THAT(ok120, HoldsValue());
  EXPECT_EQ(*ok120, stdfs::canonical(instance(id120)));
  EXPECT_THAT(resolve_contained_instance_dir(app(), id121), FailsSaying("Invalid instance ID."));
  EXPECT_THAT(resolve_instance_dir(app(), id121), HoldsValue());
}

TEST_F(InstanceDirsTest, ContainedResolverRefusesMissingAndLinkedInstances) {
  EXPECT_THAT(resolve_contained_instance_dir(app(), "missing"),
              FailsSaying("The instance folder is unavailable."));

  auto elsewhere = root() / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directories(data() / "instances");
  // The link itself lies in `instances`, but its target does not. The check must therefore look at
  // the resolved path and not at the place of the link.
  stdfs::create_directory_symlink(elsewhere, instance("linked"));
  EXPECT_THAT(resolve_contained_instance_dir(app(), "linked"),
              FailsSaying("The instance points outside the launcher data folder."));
  // The light resolver only builds the path.
  EXPECT_THAT(resolve_instance_dir(app(), "linked"), HoldsValue());

  // A link to a sibling instance resolves to a direct child, which is fine.
  stdfs::create_directories(instance("real"));
  stdfs::create_directory_symlink(instance("real"), instance("alias"));
  auto alias = resolve_contained_instance_dir(app(), "alias");
  ASSERT_THAT(alias, HoldsValue());
  // The answer is the path of `real`, not of `alias`, so two ids can lead to one folder and
  // callers get the same path for both.
  EXPECT_EQ(*alias, stdfs::canonical(instance("real")));
}

TEST_F(InstanceDirsTest, LinkedInstancesRootIsFollowedAsAWhole) {
  // A user who moved `instances` to another disk keeps working instances: the
  // rule compares the instance with the canonical root, wherever that is.
  auto elsewhere = root() / "store";
  stdfs::create_directories(elsewhere / "one");
  stdfs::create_directories(data());
  stdfs::create_directory_symlink(elsewhere, data() / "instances");
  auto one = resolve_contained_instance_dir(app(), "one");
  ASSERT_THAT(one, HoldsValue());
  // The canonical path is returned, so it lies in `store` and not under the data folder. Comparing
  // it with the unresolved `instances` path would refuse every instance here.
  EXPECT_EQ(*one, elsewhere / "one");
}

TEST_F(InstanceDirsTest, MissingDataFolderIsReportedInTheResolversOwnWords) {
  // The resolver's own text, `no home`, does not reach the caller; both functions report the same
  // fixed sentence.
  app().set_data_folder_resolver([]() -> Result<stdfs::path> { return fail("no home"); });
  EXPECT_THAT(resolve_instance_dir(app(), "a"), FailsSaying("The launcher data folder is unavailable."));
  EXPECT_THAT(resolve_contained_instance_dir(app(), "a"),
              FailsSaying("The launcher data folder is unavailable."));
}

TEST_F(InstanceDirsTest, CreateInstanceStructureMakesTheSixSectionsAndIsRepeatable) {
  ASSERT_THAT(create_instance_structure(app(), "fresh"), HoldsValue());
  EXPECT_EQ(names_in(instance("fresh")),
            (std::vector<std::string>{"datapacks", "mods", "resourcepacks", "saves", "screenshots",
                                      "shaderpacks"}));
  // The file shows that a second creation leaves existing folders and their content alone.
  put(instance("fresh") / "mods" / "keep.jar", "jar");
  ASSERT_THAT(create_instance_structure(app(), "fresh"), HoldsValue());
  EXPECT_EQ(slurp(instance("fresh") / "mods" / "keep.jar"), "jar");
}

TEST_F(InstanceDirsTest, SectionFolderHeldByAFileFailsTheCreation) {
  // The folders are made one after another, with `resourcepacks` before `shaderpacks` and `saves`
  // after it. The file in the way stops the run between them, and nothing made so far is taken
  // back.
  put(instance("blocked") / "shaderpacks", "not a folder");
  EXPECT_THAT(create_instance_structure(app(), "blocked"),
              FailsSaying("The instance content folders could not be created."));
  // Folders before the failure stay.
  EXPECT_TRUE(stdfs::is_directory(instance("blocked") / "resourcepacks"));
  EXPECT_FALSE(stdfs::exists(instance("blocked") / "saves"));
}

}  // namespace
}  // namespace kelvo::instances
