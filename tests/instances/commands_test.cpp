// The commands as the window calls them: named arguments in, JSON or a
// sentence out.
#include "instances/commands.hpp"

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

using InstanceCommandsTest = kelvo::testing::AppWorldTest;

// The window reaches commands by these strings, so a renamed or dropped registration shows up here
// rather than at run time.
TEST_F(InstanceCommandsTest, EveryCommandIsRegisteredWithItsKind) {
  for (auto name : {"create_instance_structure", "list_instance_content", "import_instance_content",
                    "remove_instance_content", "set_instance_content_enabled", "set_instance_icon",
                    "open_instance_folder", "open_instance_content_folder",
                    "open_launcher_data_folder"}) {
    // A null entry must stop the test because the next line dereferences it. The name is streamed
    // since one assertion serves the whole loop.
    ASSERT_NE(commands().entry(name), nullptr) << name;
    EXPECT_EQ(commands().entry(name)->kind, CommandKind::sync) << name;
  }
  // Kept out of the loop because this command is expected to be async while the loop demands sync.
  ASSERT_NE(commands().entry("provision_kelvo_profile"), nullptr);
  EXPECT_EQ(commands().entry("provision_kelvo_profile")->kind, CommandKind::async);
}

// The steps share one file on disk, and each needs the state the previous one left: imported, then
// renamed to the disabled name, renamed back, and finally deleted. Reordering them breaks the file
// names passed along.
TEST_F(InstanceCommandsTest, AJarTravelsThroughImportListDisableEnableAndRemove) {
  ASSERT_THAT(invoke("create_instance_structure", {{"instanceId", "demo"}}), HoldsValue());
  // The count is exact, so a change to the set of entries made in a new instance folder has to be
  // reflected here.
  EXPECT_EQ(names_in(instance("demo")).size(), 6u);

  auto jar = put(root() / "Downloads" / "sodium-fabric.jar", "PK jar");
  auto imported = invoke("import_instance_content",
                         {{"instanceId", "demo"}, {"section", "mods"}, {"sourcePath", jar.string()}});
  ASSERT_THAT(imported, HoldsValue());
  // A successful import carries JSON null: success itself is the answer, and the caller lists
  // again to see the new file.
  EXPECT_EQ(*imported, nullptr);

  auto listed = invoke("list_instance_content", {{"instanceId", "demo"}});
  ASSERT_THAT(listed, HoldsValue());
  ASSERT_EQ(listed->size(), 1u);
  // The id is the section, a colon and the name on disk. The display name is derived instead: the
  // extension goes and the hyphen becomes a space.
  EXPECT_EQ((*listed)[0]["id"], "mods:sodium-fabric.jar");
  EXPECT_EQ((*listed)[0]["name"], "sodium fabric");
  EXPECT_EQ((*listed)[0]["enabled"], true);

  ASSERT_THAT(invoke("set_instance_content_enabled", {{"instanceId", "demo"},
                                                      {"section", "mods"},
                                                      {"fileName", "sodium-fabric.jar"},
                                                      {"enabled", false}}),
              HoldsValue());
  // Disabling renames the file, so the entry has to be fetched again. Its fileName is now the one
  // that later commands must pass.
  listed = invoke("list_instance_content", {{"instanceId", "demo"}});
  EXPECT_EQ((*listed)[0]["fileName"], "sodium-fabric.jar.disabled");
  EXPECT_EQ((*listed)[0]["enabled"], false);

  // The argument is the current name on disk, suffix included, not the name the jar was imported
  // under.
  ASSERT_THAT(invoke("set_instance_content_enabled", {{"instanceId", "demo"},
                                                      {"section", "mods"},
                                                      {"fileName", "sodium-fabric.jar.disabled"},
                                                      {"enabled", true}}),
              HoldsValue());
  ASSERT_THAT(invoke("remove_instance_content",
                     {{"instanceId", "demo"}, {"section", "mods"}, {"fileName", "sodium-fabric.jar"}}),
              HoldsValue());
  // An instance with nothing left answers an empty array, not null and not an error.
  EXPECT_EQ(*invoke("list_instance_content", {{"instanceId", "demo"}}), json::Json::array());
}

TEST_F(InstanceCommandsTest, RefusalsAnswerTheSentenceAndChangeNothingOnDisk) {
  auto jar = put(root() / "Downloads" / "pack.zip", "zip");
  // The id would climb out of the instances folder once joined to it, so it is refused as a name.
  EXPECT_THAT(invoke("create_instance_structure", {{"instanceId", "../escape"}}),
              FailsSaying("The instance folder name is invalid."));
  EXPECT_THAT(invoke("import_instance_content",
                     {{"instanceId", "demo"}, {"section", "mods"}, {"sourcePath", jar.string()}}),
              FailsSaying("The selected file type does not match this content section."));
  // Creating an instance makes folders below data(), so its absence shows that both refusals came
  // before the first directory was made.
  EXPECT_FALSE(stdfs::exists(data()));
}

// Only the argument's name is looked for in the message, which leaves the command layer free to
// word the rest.
TEST_F(InstanceCommandsTest, MissingOrMistypedArgumentsAreTheCommandLayersError) {
  auto missing = invoke("list_instance_content", json::Json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("instanceId"), std::string::npos) << missing.error().message;
  // A string where a bool belongs must be an error. Converting "yes" to a bool would rename files
  // on a guess.
  auto mistyped = invoke("set_instance_content_enabled", {{"instanceId", "demo"},
                                                          {"section", "mods"},
                                                          {"fileName", "a.jar"},
                                                          {"enabled", "yes"}});
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_NE(mistyped.error().message.find("enabled"), std::string::npos) << mistyped.error().message;
  // Listing creates the folders of an unknown instance, so this also shows that arguments are
  // checked before the command's work begins.
  EXPECT_FALSE(stdfs::exists(data()));
}

TEST_F(InstanceCommandsTest, IconCommandAnswersThePathAsText) {
  auto png = put(root() / "Pictures" / "icon.PNG", "png");
  auto answer = invoke("set_instance_icon", {{"instanceId", "demo"}, {"sourcePath", png.string()}});
  ASSERT_THAT(answer, HoldsValue());
  // The stored name is fixed and lower case: a picked icon.PNG still ends up as .kelvo-icon.png in
  // the instance folder.
  EXPECT_EQ(*answer, (instance("demo") / ".kelvo-icon.png").string());
}

// Links planted in the place of an instance folder or a section folder are
// refused by every command that reads or writes them, and nothing outside the
// data folder is touched.
TEST_F(InstanceCommandsTest, PlantedInstanceAndSectionLinksAreRefusedByEveryCommand) {
  const auto outside = root() / "elsewhere";
  // A victim.jar lies at both levels so that either link leads to a real file: evil/mods reaches
  // the inner one, real/mods the outer one. A refusal can then not be mistaken for a missing file.
  put(outside / "victim.jar", "keep");
  put(outside / "mods" / "victim.jar", "keep");
  stdfs::create_directories(data() / "instances");
  stdfs::create_directory_symlink(outside, instance("evil"));
  stdfs::create_directories(instance("real"));
  stdfs::create_directory_symlink(outside, instance("real") / "mods");
  stdfs::create_directory_symlink(outside, instance("real") / "shaderpacks");

  const auto jar = put(root() / "Downloads" / "new.jar", "PK new");
  const auto icon = put(root() / "Downloads" / "icon.png", "png");
  // The args leave out instanceId; the loop adds it from id.
  struct Case {
    std::string id;
    std::string command;
    json::Json args;
    std::string sentence;
  };
  const std::string out_of_data = "The instance points outside the launcher data folder.";
  const std::string out_of_mods = "The mod folder points outside this instance.";
  // Creating, listing and setting an icon name no section, yet a linked mods folder still stops
  // them. In the shaders row mods is linked as well, but the answer speaks of the content folder,
  // so a removal reports on the section it was given.
  const std::vector<Case> cases = {
      {"evil", "create_instance_structure", json::Json::object(), out_of_data},
      {"evil", "list_instance_content", json::Json::object(), out_of_data},
      {"evil", "import_instance_content", {{"section", "mods"}, {"sourcePath", jar.string()}}, out_of_data},
      {"evil", "remove_instance_content", {{"section", "mods"}, {"fileName", "victim.jar"}}, out_of_data},
      {"evil", "set_instance_content_enabled",
       {{"section", "mods"}, {"fileName", "victim.jar"}, {"enabled", false}}, out_of_data},
      {"evil", "set_instance_icon", {{"sourcePath", icon.string()}}, out_of_data},
      {"real", "create_instance_structure", json::Json::object(), out_of_mods},
      {"real", "list_instance_content", json::Json::object(), out_of_mods},
      {"real", "import_instance_content", {{"section", "mods"}, {"sourcePath", jar.string()}}, out_of_mods},
      {"real", "remove_instance_content", {{"section", "mods"}, {"fileName", "victim.jar"}}, out_of_mods},
      {"real", "remove_instance_content", {{"section", "shaders"}, {"fileName", "victim.jar"}},
       "The content folder points outside this instance."},
      {"real", "set_instance_content_enabled",
       {{"section", "mods"}, {"fileName", "victim.jar"}, {"enabled", false}}, out_of_mods},
      {"real", "set_instance_icon", {{"sourcePath", icon.string()}}, out_of_mods},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.command);
    // The table is const, so the id goes into a copy of the arguments.
    json::Json args = c.args;
    args["instanceId"] = c.id;
    EXPECT_THAT(invoke(c.command, args), FailsSaying(c.sentence));
  }
  // The exact lists catch additions as well as losses: a section folder, an imported jar, a
  // renamed victim or an icon written through a link would all show.
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"mods", "victim.jar"}));
  EXPECT_EQ(names_in(outside / "mods"), std::vector<std::string>{"victim.jar"});
  EXPECT_EQ(kelvo::testing::slurp(outside / "victim.jar"), "keep");
  // The icon belongs directly in the instance folder, which is no link here, so checking the
  // outside folder alone would miss one written before the refusal.
  EXPECT_FALSE(stdfs::exists(instance("real") / ".kelvo-icon.png"));
}

}  // namespace
}  // namespace kelvo::instances
