/*
 * Compiles a few small Java programs that play the game, the mod loaders' entry points and an
 * installer, packs them into jars, and publishes those jars with matching metadata on a FakeHttps
 * server. StandInJava::get() compiles once per process and keeps the class files in memory; its
 * jar methods pick classes from there. FakeLoaders joins those jars to profiles, version lists and
 * checksums, and registers the routes. Fabric is published in one call, while a Forge or NeoForge
 * release is first made as a LoaderRelease and can be fetched only after the matching serve call,
 * with its version list published separately. A JDK with javac is needed the first time a given
 * set of sources is used.
 */
#include "support/fake_loaders.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "platform/process.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::testing {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// The entry classes all end in Game.run, which prints what it was started with as STANDIN lines
// and exits with 3 when the asset index or the natives are missing. After that,
// kelvo-standin.properties in the working folder scripts the run in a fixed order: options,
// stderr, wait-for (at most 30 seconds), after, kill-self, exit. An option pair replaces the line
// with the same key, colon included, so "fov:1" leaves a "fovScale:" line alone. The sleep after
// kill-self keeps the process from reaching its normal exit before the signal lands.
constexpr std::string_view kGameSource = R"JAVA(
package kelvo.standin;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.io.Reader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Properties;

public final class Game {
  private Game() {}

  static String value(String[] args, String key) {
    for (int i = 0; i + 1 < args.length; i++) {
      if (args[i].equals(key)) return args[i + 1];
    }
    return null;
  }

  static void collect(File dir, String prefix, List<String> out) {
    File[] files = dir.listFiles();
    if (files == null) return;
    for (File f : files) {
      if (f.isDirectory()) collect(f, prefix + f.getName() + "/", out);
      else out.add(prefix + f.getName());
    }
  }

  static void setOptions(String pairs) throws IOException {
    Path path = Paths.get("options.txt");
    List<String> lines = Files.exists(path)
        ? new ArrayList<>(Files.readAllLines(path, StandardCharsets.UTF_8)) : new ArrayList<>();
    for (String pair : pairs.split(";")) {
      int colon = pair.indexOf(':');
      if (colon <= 0) continue;
      String key = pair.substring(0, colon + 1);
      boolean replaced = false;
      for (int i = 0; i < lines.size() && !replaced; i++) {
        if (lines.get(i).startsWith(key)) {
          lines.set(i, pair);
          replaced = true;
        }
      }
      if (!replaced) lines.add(pair);
    }
    Files.write(path, lines, StandardCharsets.UTF_8);
  }

  public static void run(String entry, String[] args) throws Exception {
    PrintStream out = System.out;
    out.println("STANDIN main=" + entry);
    for (String a : java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments())
      out.println("STANDIN jvm=" + a);
    for (String a : args) out.println("STANDIN arg=" + a);
    out.println("STANDIN classpath=" + System.getProperty("java.class.path"));
    String libraryPath = System.getProperty("java.library.path", "");
    out.println("STANDIN librarypath=" + libraryPath);
    String assetsDir = value(args, "--assetsDir");
    String index = value(args, "--assetIndex");
    boolean assets = assetsDir != null && index != null
        && new File(new File(assetsDir, "indexes"), index + ".json").isFile();
    out.println("STANDIN assets=" + (assets ? "ok" : "missing"));
    List<String> natives = new ArrayList<>();
    collect(new File(libraryPath), "", natives);
    Collections.sort(natives);
    out.println("STANDIN natives=" + (natives.isEmpty() ? "missing" : String.join(",", natives)));
    out.flush();
    if (!assets || natives.isEmpty()) System.exit(3);

    Properties script = new Properties();
    File scriptFile = new File("kelvo-standin.properties");
    if (scriptFile.isFile()) {
      try (Reader r = new InputStreamReader(new FileInputStream(scriptFile), StandardCharsets.UTF_8)) {
        script.load(r);
      }
    }
    String options = script.getProperty("options");
    if (options != null) setOptions(options);
    String err = script.getProperty("stderr");
    if (err != null) {
      System.err.println(err);
      System.err.flush();
    }
    String waitFor = script.getProperty("wait-for");
    if (waitFor != null) {
      long end = System.currentTimeMillis() + 30000;
      while (!new File(waitFor).exists() && System.currentTimeMillis() < end) Thread.sleep(10);
    }
    String after = script.getProperty("after");
    if (after != null) {
      out.println(after);
      out.flush();
    }
    if ("true".equals(script.getProperty("kill-self"))) {
      new ProcessBuilder("kill", "-KILL", Long.toString(ProcessHandle.current().pid())).start().waitFor();
      Thread.sleep(30000);
    }
    System.exit(Integer.parseInt(script.getProperty("exit", "0").trim()));
  }
}
)JAVA";

// A template for one entry class, filled in by get() with plain text replacement: fmt::format
// would take the Java braces for its own fields. The class passes its own full name to Game.run,
// so the "STANDIN main=" line shows which entry point was really started.
constexpr std::string_view kEntrySource = R"JAVA(
package {package};

public final class {name} {
  private {name}() {}

  public static void main(String[] args) throws Exception {
    kelvo.standin.Game.run("{package}.{name}", args);
  }
}
)JAVA";

// The order of steps matters to tests. A run is appended to installer-runs.log before the scripted
// exit code is looked at, so failed runs are counted too. A non-zero exit then ends the program
// before any file is copied, and a missing launcher_profiles.json ends it with 1. Last, entries
// under payload/ are copied into the game folder without that prefix, replacing files already
// there: payload/versions/a/a.json becomes versions/a/a.json.
constexpr std::string_view kInstallerSource = R"JAVA(
package kelvo.standin;

import java.io.File;
import java.io.FileWriter;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.StandardCopyOption;
import java.util.Enumeration;
import java.util.Properties;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

public final class Installer {
  private Installer() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 2 || !args[0].equals("--installClient")) {
      System.err.println("usage: --installClient <folder>");
      System.exit(2);
    }
    File game = new File(args[1]);
    try (FileWriter w = new FileWriter(new File(game, "installer-runs.log"), true)) {
      w.write(String.join(" ", args) + "\n");
    }
    File jar = new File(Installer.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    try (ZipFile zip = new ZipFile(jar)) {
      Properties props = new Properties();
      ZipEntry settings = zip.getEntry("installer.properties");
      if (settings != null) {
        try (InputStream in = zip.getInputStream(settings)) {
          props.load(new InputStreamReader(in, StandardCharsets.UTF_8));
        }
      }
      String o = props.getProperty("stdout");
      if (o != null) System.out.println(o);
      String e = props.getProperty("stderr");
      if (e != null) System.err.println(e);
      System.out.flush();
      System.err.flush();
      int exit = Integer.parseInt(props.getProperty("exit", "0"));
      if (exit != 0) System.exit(exit);
      if (!new File(game, "launcher_profiles.json").isFile()) {
        System.err.println("There is no minecraft launcher profile in the target folder.");
        System.exit(1);
      }
      Enumeration<? extends ZipEntry> entries = zip.entries();
      while (entries.hasMoreElements()) {
        ZipEntry entry = entries.nextElement();
        if (entry.isDirectory() || !entry.getName().startsWith("payload/")) continue;
        File target = new File(game, entry.getName().substring("payload/".length()));
        target.getParentFile().mkdirs();
        try (InputStream in = zip.getInputStream(entry)) {
          Files.copy(in, target.toPath(), StandardCopyOption.REPLACE_EXISTING);
        }
      }
    }
    System.out.println("Successfully installed client into launcher.");
  }
}
)JAVA";

// One generated main class; the dotted package and the simple name are kept apart because the
// template and the source path need them separately.
struct EntryClass {
  std::string package;
  std::string name;
};
// The main classes the jars can offer. A name that a jar method asks for must be listed here, or
// jar() throws because no such class was compiled. Adding an entry changes the cache key in get(),
// so the next run compiles afresh.
const std::vector<EntryClass>& entry_classes() {
  static const std::vector<EntryClass> entries = {
      {"net.minecraft.client.main", "Main"},
      {"net.fabricmc.loader.impl.launch.knot", "KnotClient"},
      {"net.minecraftforge.bootstrap", "ForgeBootstrap"},
      {"cpw.mods.bootstraplauncher", "BootstrapLauncher"},
  };
  return entries;
}

// Replaces every occurrence from left to right. The search goes on behind the inserted text, so a
// replacement that contains `from` is not replaced again. `from` must not be empty: an empty
// string matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Turns a dotted class name into its jar entry name, which is also its key in `classes_`:
// "net.minecraft.client.main.Main" gives "net/minecraft/client/main/Main.class".
std::string class_path_of(std::string_view dotted) {
  return replace_all(std::string(dotted), ".", "/") + ".class";
}

// Creates missing parent folders and replaces an existing file. A stream that failed to open stays
// in the failed state, so the check after the write reports that case as well, even for empty
// content.
void write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A properties value: backslashes, line breaks and leading blanks escaped.
std::string property_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  // Only the first blank needs the escape, since once the value has begun, later blanks are kept
  // as they are.
  if (!out.empty() && out.front() == ' ') out.insert(0, "\\");
  return out;
}

std::string sha1(std::string_view bytes) { return hash::sha1_hex(bytes); }

// Serves fixed bytes at an exact path; serving the same host and path again replaces the earlier
// bytes.
void serve_bytes(FakeHttps& server, std::string_view host, std::string path, std::string bytes) {
  Answer a;
  a.body = std::move(bytes);
  a.header("Content-Type", "application/octet-stream");
  server.route(std::string(host), std::move(path), std::move(a));
}

std::string loader_profile(const std::string& id, const std::string& game_version,
                           const std::string& main_class, const std::string& library_name,
                           const std::string& library_path, const std::string& library_bytes,
                           const std::string& launch_target) {
  json profile{
      {"id", id},
      {"inheritsFrom", game_version},
      {"type", "release"},
      {"mainClass", main_class},
      {"libraries",
       json::array({{{"name", library_name},
                     {"downloads",
                      {{"artifact",
                        {{"path", library_path},
                         {"sha1", sha1(library_bytes)},
                         {"size", library_bytes.size()},
                         // Made by the installer's processors; nothing to fetch.
                         {"url", ""}}}}}}})},
      {"arguments",
       {{"game", json::array({"--launchTarget", launch_target})},
        {"jvm", json::array({"-Dkelvo.standin.loader=" + launch_target})}}}};
  return profile.dump(2);
}

}  // namespace

// ---- StandInJava -------------------------------------------------------------

stdfs::path StandInJava::java_home() {
  // An empty variable counts as unset and falls through to the default path.
  if (const char* env = std::getenv("KELVO_TEST_JAVA_HOME"); env != nullptr && *env != '\0')
    return env;
  return "/usr/lib/jvm/java-17-openjdk-amd64";
}

stdfs::path StandInJava::java() { return java_home() / "bin" / "java"; }

// The first call does the work and later calls share its result. A failed compile is remembered,
// and each later call throws the same message without compiling again; an exception thrown inside
// the lambda, such as one from write_file, leaves the flag unset, so the next call starts over.
// The object is not deleted once built, so the returned reference stays valid until the process
// ends.
const StandInJava& StandInJava::get() {
  static std::once_flag once;
  static StandInJava* built = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    // Every test of a program runs as its own process under ctest, so the
    // compiled classes are kept in a folder named after the sources and the
    // Java used; a build lands there in one rename, so parallel runs either
    // find a complete folder or make their own and one of them wins.
    std::vector<std::pair<std::string, std::string>> files = {
        {"kelvo/standin/Game.java", std::string(kGameSource)},
        {"kelvo/standin/Installer.java", std::string(kInstallerSource)}};
    for (const auto& e : entry_classes()) {
      std::string text = replace_all(std::string(kEntrySource), "{package}", e.package);
      text = replace_all(text, "{name}", e.name);
      // The path must follow the package and class name, because javac wants a public class in a
      // file of the same name: net/minecraft/client/main/Main.java.
      files.emplace_back(replace_all(e.package, ".", "/") + "/" + e.name + ".java", std::move(text));
    }
    // The key covers the Java folder and the name and text of each source, so an edit to a source
    // or another JDK leads to a different cache folder and stale classes are not picked up.
    std::string key_text = java_home().string();
    for (const auto& [name, text] : files) key_text += "\n" + name + "\n" + text;
    const stdfs::path cache =
        stdfs::temp_directory_path() / fmt::format("kelvo-standin-{}", sha1(key_text).substr(0, 16));

    std::error_code ec;
    // The marker file, not the folder alone, decides whether the cache can be used.
    if (!stdfs::is_regular_file(cache / "complete", ec)) {
      // The random part keeps parallel builds apart. The folder sits in the same temporary
      // directory as the cache, so the final rename stays within one file system, which a rename
      // needs.
      const stdfs::path dir = stdfs::temp_directory_path() /
                              fmt::format("kelvo-standin-build-{}", hash::random_token(8));
      std::vector<std::string> sources;
      for (const auto& [name, text] : files) {
        write_file(dir / "src" / name, text);
        sources.push_back((dir / "src" / name).string());
      }
      platform::ProcessOptions options;
      options.program = java_home() / "bin" / "javac";
      // Release 17 keeps the class files loadable by Java 17 even when a newer JDK compiles them.
      options.args = {"-nowarn", "--release", "17", "-d", (dir / "out" / "classes").string()};
      options.args.insert(options.args.end(), sources.begin(), sources.end());
      auto run = platform::run_captured(options, std::chrono::minutes(2));
      // Two failures end here: javac could not be run to its end, or it ran and reported errors.
      // The first gives the runner's message, the second the compiler's own output. No cache
      // folder is made, so a later process tries again.
      if (!run.has_value() || !run->status.success()) {
        failure = run.has_value() ? run->err + run->out : run.error().message;
        stdfs::remove_all(dir, ec);
        return;
      }
      // Written after javac succeeded and before the rename, so the marker becomes visible under
      // the cache name together with the classes it vouches for.
      write_file(dir / "out" / "complete", "");
      stdfs::rename(dir / "out", cache, ec);  // fails harmlessly when another run was first
      // Removes the sources and, when the rename lost to another run, the surplus classes too. The
      // classes are then read from the winner's folder, which was built from the same sources.
      stdfs::remove_all(dir, ec);
    }
    auto* result = new StandInJava();
    // Keys are paths below classes/ with forward slashes, the form jar entries use. With the error
    // code, a folder that cannot be opened gives an empty walk instead of an exception, and the
    // count below catches it.
    for (const auto& entry : stdfs::recursive_directory_iterator(cache / "classes", ec)) {
      if (!entry.is_regular_file()) continue;
      result->classes_[stdfs::relative(entry.path(), cache / "classes").generic_string()] =
          read_file(entry.path());
    }
    // Each source declares one class, so there must be at least as many class files as sources:
    // six, from Game, Installer and the four entry classes.
    if (result->classes_.size() < files.size()) {
      failure = "the compiled classes in " + cache.string() + " are incomplete";
      delete result;
      return;
    }
    // Set last, so a non-null pointer means a complete set of classes.
    built = result;
  });
  if (built == nullptr) throw std::runtime_error("the stand-in Java programs did not build: " + failure);
  return *built;
}

// Packs the manifest, then the named classes, then the extra entries. `classes` holds entry names
// such as "kelvo/standin/Game.class", not dotted names, and a name that was not compiled throws.
std::string StandInJava::jar(std::string_view main_class, const std::vector<std::string>& classes,
                             const std::map<std::string, std::string>& extra) const {
  ZipBuilder zip;
  // The manifest goes first, where readers that take a jar as a stream expect it. Its Main-Class
  // line lets the jar be started with java -jar.
  zip.add("META-INF/MANIFEST.MF",
          fmt::format("Manifest-Version: 1.0\r\nMain-Class: {}\r\nCreated-By: kelvo tests\r\n\r\n",
                      main_class));
  for (const auto& c : classes) {
    auto it = classes_.find(c);
    if (it == classes_.end()) throw std::runtime_error("no compiled class " + c);
    zip.add(c, it->second);
  }
  for (const auto& [name, bytes] : extra) zip.add(name, bytes);
  return zip.build();
}

// Game goes in beside the entry class because the entry class only forwards to it and could not
// run alone.
std::string StandInJava::client_jar() const {
  return jar(kStandInClientMain, {"kelvo/standin/Game.class", class_path_of(kStandInClientMain)});
}

std::string StandInJava::fabric_loader_jar() const {
  return jar(kStandInFabricMain, {"kelvo/standin/Game.class", class_path_of(kStandInFabricMain)});
}

// Holds the entry points of both Forge and NeoForge, so one jar serves both kinds of release. The
// manifest names the Forge one; a launch by class name, as given in a profile's mainClass, can
// pick either.
std::string StandInJava::forge_loader_jar() const {
  return jar(kStandInForgeMain, {"kelvo/standin/Game.class", class_path_of(kStandInForgeMain),
                                 class_path_of(kStandInNeoForgeMain)});
}

// Payload files get the payload/ prefix, which the installer strips when it copies them into the
// game folder. Top-level files keep their names and stay in the jar. The settings entry is stored
// last and so replaces a top-level file called installer.properties. Empty texts are left out,
// which makes the installer print nothing for them.
std::string StandInJava::installer_jar(const Installer& installer) const {
  std::map<std::string, std::string> extra;
  for (const auto& [path, bytes] : installer.payload) extra["payload/" + path] = bytes;
  for (const auto& [name, bytes] : installer.top_level) extra[name] = bytes;
  std::string props = fmt::format("exit={}\n", installer.exit_code);
  if (!installer.stdout_text.empty()) props += "stdout=" + property_value(installer.stdout_text) + "\n";
  if (!installer.stderr_text.empty()) props += "stderr=" + property_value(installer.stderr_text) + "\n";
  extra["installer.properties"] = props;
  return jar("kelvo.standin.Installer", {"kelvo/standin/Installer.class"}, extra);
}

// ---- FakeLoaders ---------------------------------------------------------------

FakeLoaders::FakeLoaders(FakeHttps& server) : server_(server) {}

std::string FakeLoaders::fabric_profile_id(std::string_view loader, std::string_view game_version) {
  return fmt::format("fabric-loader-{}-{}", loader, game_version);
}

// Throws for a pair of versions that publish_fabric has not been given.
std::string FakeLoaders::fabric_profile(const std::string& game_version, const std::string& loader) const {
  return fabric_profiles_.at(game_version + "/" + loader);
}

// Serves all a client needs to install Fabric for one game version. The list is routed last, when
// each profile and jar it names can already be fetched. An empty `releases` gives an empty list.
// Publishing again for the same game version replaces the list, but routes and stored profiles of
// releases no longer in it remain.
void FakeLoaders::publish_fabric(const std::string& game_version,
                                 const std::vector<FabricRelease>& releases) {
  const auto& java = StandInJava::get();
  json list = json::array();
  // Build numbers count up from 1 in the order the caller gave the releases.
  int build = 1;
  for (const auto& r : releases) {
    list.push_back(
        {{"loader",
          {{"separator", "."},
           {"build", build++},
           {"maven", "net.fabricmc:fabric-loader:" + r.version},
           {"version", r.version},
           {"stable", r.stable}}},
         {"intermediary",
          {{"maven", "net.fabricmc:intermediary:" + game_version},
           {"version", game_version},
           {"stable", true}}},
         {"launcherMeta", {{"version", 2}, {"min_java_version", 8}}}});

    // The libraries carry only a name and a base address, so the client has to work out the path
    // itself: "net.fabricmc:fabric-loader:0.15.0" leads to
    // net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar, the path routed below. The JVM
    // argument has blanks inside its value on purpose of its format and is still a single
    // argument; a client that splits it shows this in the "STANDIN jvm=" lines.
    const std::string profile =
        json{{"id", fabric_profile_id(r.version, game_version)},
             {"inheritsFrom", game_version},
             {"releaseTime", "2024-01-01T00:00:00+0000"},
             {"time", "2024-01-01T00:00:00+0000"},
             {"type", "release"},
             {"mainClass", kStandInFabricMain},
             {"arguments",
              {{"game", json::array()},
               {"jvm", json::array({"-DFabricMcEmu= net.minecraft.client.main.Main "})}}},
             {"libraries",
              json::array({{{"name", "net.fabricmc:intermediary:" + game_version},
                            {"url", "https://maven.fabricmc.net/"}},
                           {{"name", "net.fabricmc:fabric-loader:" + r.version},
                            {"url", "https://maven.fabricmc.net/"}}})}}
            .dump();
    // Keeps the very text that is served, so a test can compare it with what the client stored.
    fabric_profiles_[game_version + "/" + r.version] = profile;
    server_.route(std::string(kFabricMetaHost),
                  fmt::format("/v2/versions/loader/{}/{}/profile/json", game_version, r.version),
                  Answer::json(profile));
    serve_bytes(server_, kFabricMavenHost,
                fmt::format("/net/fabricmc/fabric-loader/{0}/fabric-loader-{0}.jar", r.version),
                java.fabric_loader_jar());
  }
  // This jar depends on the game version alone, so it is served once, outside the loop. It holds
  // just the header line of a mappings file and no classes.
  serve_bytes(server_, kFabricMavenHost,
              fmt::format("/net/fabricmc/intermediary/{0}/intermediary-{0}.jar", game_version),
              ZipBuilder().add("mappings/mappings.tiny", "tiny\t2\t0\tintermediary\tnamed\n").build());
  server_.route(std::string(kFabricMetaHost), fmt::format("/v2/versions/loader/{}", game_version),
                Answer::json(list.dump()));
}

// The last element becomes both latest and release, so the caller's order decides: {"1.0", "1.1"}
// names 1.1. With no versions those two elements are left out and the version list is empty.
// Values are inserted unescaped and must not contain XML special characters.
std::string FakeLoaders::maven_metadata(std::string_view group, std::string_view artifact,
                                        const std::vector<std::string>& versions) {
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n  <groupId>{}</groupId>\n"
      "  <artifactId>{}</artifactId>\n  <versioning>\n",
      group, artifact);
  if (!versions.empty())
    out += fmt::format("    <latest>{0}</latest>\n    <release>{0}</release>\n", versions.back());
  out += "    <versions>\n";
  for (const auto& v : versions) out += fmt::format("      <version>{}</version>\n", v);
  out += "    </versions>\n    <lastUpdated>20240101000000</lastUpdated>\n  </versioning>\n</metadata>\n";
  return out;
}

// Takes full Maven versions, game version first, as in LoaderRelease::maven_version. This routes
// the list alone; the installers need serve_forge_installer.
void FakeLoaders::publish_forge_versions(const std::vector<std::string>& maven_versions) {
  server_.route(std::string(kForgeMavenHost), "/net/minecraftforge/forge/maven-metadata.xml",
                Answer::text(maven_metadata("net.minecraftforge", "forge", maven_versions), 200,
                             "application/xml"));
}

void FakeLoaders::publish_neoforge_versions(std::string_view artifact,
                                            const std::vector<std::string>& versions) {
  server_.route(std::string(kNeoForgeMavenHost),
                fmt::format("/releases/net/neoforged/{}/maven-metadata.xml", artifact),
                Answer::text(maven_metadata("net.neoforged", artifact, versions), 200, "application/xml"));
}

// Builds a release without serving it. For game version 1.20.1 and Forge 47.2.0 the Maven version
// is 1.20.1-47.2.0, the profile id 1.20.1-forge-47.2.0 and the library file
// forge-1.20.1-47.2.0-client.jar. `main_class` goes into the profile and should name a class in
// forge_loader_jar() if the profile is to be launched.
LoaderRelease FakeLoaders::forge_release(const std::string& game_version, const std::string& forge_version,
                                         std::string main_class) const {
  const auto& java = StandInJava::get();
  LoaderRelease r;
  r.maven_version = game_version + "-" + forge_version;
  r.profile_id = game_version + "-forge-" + forge_version;
  r.library_path = fmt::format("net/minecraftforge/forge/{0}/forge-{0}-client.jar", r.maven_version);
  // The same bytes are hashed into the profile and packed as payload, which keeps the two in
  // agreement.
  const std::string loader_jar = java.forge_loader_jar();
  r.profile_json = loader_profile(r.profile_id, game_version, main_class,
                                  "net.minecraftforge:forge:" + r.maven_version + ":client", r.library_path,
                                  loader_jar, "forgeclient");
  StandInJava::Installer installer;
  installer.payload["versions/" + r.profile_id + "/" + r.profile_id + ".json"] = r.profile_json;
  installer.payload["libraries/" + r.library_path] = loader_jar;
  r.installer = java.installer_jar(installer);
  return r;
}

// Unlike Forge, the Maven version and the profile id leave out the game version: 21.1.5 gives
// neoforge-21.1.5. The game version is found only in the profile's inheritsFrom.
LoaderRelease FakeLoaders::neoforge_release(const std::string& game_version, const std::string& version) const {
  const auto& java = StandInJava::get();
  LoaderRelease r;
  r.maven_version = version;
  r.profile_id = "neoforge-" + version;
  r.library_path = fmt::format("net/neoforged/neoforge/{0}/neoforge-{0}-client.jar", version);
  const std::string loader_jar = java.forge_loader_jar();
  r.profile_json = loader_profile(r.profile_id, game_version, std::string(kStandInNeoForgeMain),
                                  "net.neoforged:neoforge:" + version + ":client", r.library_path,
                                  loader_jar, "neoforgeclient");
  StandInJava::Installer installer;
  installer.payload["versions/" + r.profile_id + "/" + r.profile_id + ".json"] = r.profile_json;
  installer.payload["libraries/" + r.library_path] = loader_jar;
  // A second copy of the profile at the top of the jar, which can be read without running the
  // installer; the installer itself copies only the payload.
  installer.top_level["version.json"] = r.profile_json;
  r.installer = java.installer_jar(installer);
  return r;
}

// Serves the jar and, beside it, its .sha1 file. Without `checksum` the true hash is sent; a test
// passes another text to make the check fail. With folder /a, artifact forge and version 1-2 the
// jar is at /a/1-2/forge-1-2-installer.jar.
void FakeLoaders::serve_installer(std::string_view host, std::string_view folder, std::string_view artifact,
                                  const LoaderRelease& release, std::optional<std::string> checksum) {
  const std::string path = fmt::format("{}/{}/{}-{}-installer.jar", folder, release.maven_version, artifact,
                                       release.maven_version);
  serve_bytes(server_, host, path, release.installer);
  server_.route(std::string(host), path + ".sha1",
                Answer::text(checksum.value_or(sha1(release.installer))));
}

void FakeLoaders::serve_forge_installer(const LoaderRelease& release, std::optional<std::string> checksum) {
  serve_installer(kForgeMavenHost, "/net/minecraftforge/forge", "forge", release, std::move(checksum));
}

// `artifact` sets the folder and the file name of the installer and should match the one given to
// publish_neoforge_versions. It does not alter the release, whose library path is fixed under
// net/neoforged/neoforge.
void FakeLoaders::serve_neoforge_installer(std::string_view artifact, const LoaderRelease& release,
                                           std::optional<std::string> checksum) {
  serve_installer(kNeoForgeMavenHost, fmt::format("/releases/net/neoforged/{}", artifact), artifact, release,
                  std::move(checksum));
}

}  // namespace kelvo::testing
