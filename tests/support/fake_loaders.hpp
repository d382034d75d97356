#pragma once
// The mod loaders' services on the loopback HTTPS fake, under their real host
// names: the Fabric metadata service and maven, the Forge maven and the
// NeoForge maven; and the stand-in Java programs a launch runs for real.
//
// The stand-ins are compiled once per test program with the machine's Java
// 17 (`javac`), then packed into jars on demand:
//  - the game: main classes net.minecraft.client.main.Main (the client jar),
//    net.fabricmc.loader.impl.launch.knot.KnotClient (the Fabric loader jar),
//    net.minecraftforge.bootstrap.ForgeBootstrap and
//    cpw.mods.bootstraplauncher.BootstrapLauncher (the Forge and NeoForge
//    loader jar). Each prints "STANDIN main=<class>", "STANDIN jvm=<arg>" per
//    JVM argument, "STANDIN arg=<arg>" per game argument, "STANDIN classpath=…", "STANDIN librarypath=…",
//    "STANDIN assets=ok|missing" (the index named by --assetIndex under
//    --assetsDir) and "STANDIN natives=<sorted file names>|missing" (the
//    folder of java.library.path); missing assets or natives end it with
//    exit code 3. Then it follows `kelvo-standin.properties` in its working
//    folder (the instance):
//        options=key:value;key:value   set those keys in options.txt
//        stderr=text                   print text on standard error
//        wait-for=name                 wait (at most 30 s) until the file exists
//        after=text                    then print text on standard output
//        kill-self=true                end itself with SIGKILL
//        exit=N                        exit code (default 0)
//  - the installer: `java -jar installer.jar --installClient <game folder>`
//    appends its arguments to <game folder>/installer-runs.log, refuses to run
//    without launcher_profiles.json there (as the real ones do), copies every
//    jar entry below "payload/" into the game folder, prints the
//    `installer.properties` entries "stdout" and "stderr", and exits with its
//    "exit" value.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_https.hpp"

namespace kelvo::testing {

inline constexpr std::string_view kFabricMetaHost = "meta.fabricmc.net";
inline constexpr std::string_view kFabricMavenHost = "maven.fabricmc.net";
inline constexpr std::string_view kForgeMavenHost = "maven.minecraftforge.net";
inline constexpr std::string_view kNeoForgeMavenHost = "maven.neoforged.net";

inline constexpr std::string_view kStandInClientMain = "net.minecraft.client.main.Main";
inline constexpr std::string_view kStandInFabricMain = "net.fabricmc.loader.impl.launch.knot.KnotClient";
inline constexpr std::string_view kStandInForgeMain = "net.minecraftforge.bootstrap.ForgeBootstrap";
inline constexpr std::string_view kStandInNeoForgeMain = "cpw.mods.bootstraplauncher.BootstrapLauncher";
inline constexpr std::string_view kStandInScript = "kelvo-standin.properties";

// The compiled stand-ins. `get()` compiles on first use and throws
// std::runtime_error when Java 17 is missing or the build fails.
class StandInJava {
 public:
  static const StandInJava& get();

  // A Java 17 home (JAVA_HOME-like) and its `bin/java`.
  static std::filesystem::path java_home();
  static std::filesystem::path java();

  std::string client_jar() const;
  std::string fabric_loader_jar() const;
  std::string forge_loader_jar() const;  // also the NeoForge loader jar

  // An installer jar whose run writes `payload` (path below the game folder
  // → bytes), with `top_level` entries besides it (such as NeoForge's own
  // `version.json`).
  struct Installer {
    std::map<std::string, std::string> payload;
    std::map<std::string, std::string> top_level;
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
  };
  std::string installer_jar(const Installer& installer) const;

 private:
  StandInJava() = default;
  std::string jar(std::string_view main_class, const std::vector<std::string>& classes,
                  const std::map<std::string, std::string>& extra = {}) const;
  std::map<std::string, std::string> classes_;  // "a/b/C.class" → bytes
};

// One Fabric loader release.
struct FabricRelease {
  std::string version;
  bool stable = true;
};

// A Forge or NeoForge installer and what its run leaves in the game folder.
struct LoaderRelease {
  std::string maven_version;  // folder on the maven
  std::string profile_id;     // the version id the installer writes
  std::string installer;      // jar bytes
  std::string profile_json;   // the profile document it writes
  std::string library_path;   // below libraries: the loader jar it writes
};

class FakeLoaders {
 public:
  explicit FakeLoaders(FakeHttps& server);

  // Lists `releases` for the game version on the metadata service and
  // serves each one's launch profile and library jars from the Fabric maven.
  void publish_fabric(const std::string& game_version, const std::vector<FabricRelease>& releases);
  static std::string fabric_profile_id(std::string_view loader, std::string_view game_version);
  // The launch profile served for one loader.
  std::string fabric_profile(const std::string& game_version, const std::string& loader) const;

  // The maven-metadata.xml text listing `versions` in order.
  static std::string maven_metadata(std::string_view group, std::string_view artifact,
                                    const std::vector<std::string>& versions);

  // Forge: maven-metadata.xml at /net/minecraftforge/forge/.
  void publish_forge_versions(const std::vector<std::string>& maven_versions);
  // A working Forge installer for <game>-<forge>: it writes the profile
  // <game>-forge-<forge> (main class ForgeBootstrap unless `main_class` says
  // otherwise) and the loader jar it names.
  LoaderRelease forge_release(const std::string& game_version, const std::string& forge_version,
                              std::string main_class = std::string(kStandInForgeMain)) const;
  // NeoForge: artifact "neoforge" (or "forge" for 1.20.1) under /releases/net/neoforged/.
  void publish_neoforge_versions(std::string_view artifact, const std::vector<std::string>& versions);
  // A working NeoForge installer for `version`, whose own version.json names
  // the profile neoforge-<version>.
  LoaderRelease neoforge_release(const std::string& game_version, const std::string& version) const;

  // Serves the installer and its published SHA-1 (`checksum` in place of the
  // true one when given). Forge: artifact folder /net/minecraftforge/forge;
  // NeoForge: /releases/net/neoforged/<artifact>.
  void serve_forge_installer(const LoaderRelease& release,
                             std::optional<std::string> checksum = std::nullopt);
  void serve_neoforge_installer(std::string_view artifact, const LoaderRelease& release,
                                std::optional<std::string> checksum = std::nullopt);

  FakeHttps& server() { return server_; }

 private:
  void serve_installer(std::string_view host, std::string_view folder, std::string_view artifact,
                       const LoaderRelease& release, std::optional<std::string> checksum);
  FakeHttps& server_;
  std::map<std::string, std::string> fabric_profiles_;  // "<game>/<loader>" → document
};

}  // namespace kelvo::testing
