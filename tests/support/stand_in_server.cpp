/*
 * Compiles a small Java program once and packs its class into two jars that last as long as the
 * process. get() names a cache folder after a hash of the Java home and the source, runs javac
 * only when that folder lacks its marker file, then builds both jars through jar(). When javac
 * fails, the message is kept and thrown by that call and by later ones. The Java program takes its
 * orders from two properties files and from console lines.
 */
#include "support/stand_in_server.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::testing {

namespace stdfs = std::filesystem;

namespace {

// This text is part of the cache key, so an edit here leads to a new folder and a new compile. The
// program needs server.properties and eula.txt in its working folder and throws without them,
// while the script in the world folder is optional. It binds the port before it prints "Done!", so
// whoever waits for that line can connect at once. When the console input ends without "stop",
// main returns and nothing is saved, since the acceptor is a daemon thread; with ignore-stop it
// sleeps on instead.
constexpr std::string_view kServerSource = R"JAVA(
package kelvo.standin;

import java.io.*;
import java.net.*;
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;

public class Server {
  public static void main(String[] args) throws Exception {
    String universe = ".", world = "world";
    for (int i = 0; i + 1 < args.length; i++) {
      if (args[i].equals("--universe")) universe = args[i + 1];
      if (args[i].equals("--world")) world = args[i + 1];
    }
    Path worldDir = Paths.get(universe, world);
    Properties props = new Properties();
    try (InputStream in = Files.newInputStream(Paths.get("server.properties"))) { props.load(in); }
    Properties script = new Properties();
    Path scriptPath = worldDir.resolve("kelvo-standin-server.properties");
    if (Files.exists(scriptPath)) try (InputStream in = Files.newInputStream(scriptPath)) { script.load(in); }
    String kind;
    try (InputStream in = Server.class.getResourceAsStream("/kelvo-standin-kind.txt")) {
      kind = new String(in.readAllBytes(), StandardCharsets.UTF_8).trim();
    }
    PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, "UTF-8");
    out.println("STANDIN kind=" + kind);
    out.println("STANDIN java=" + System.getProperty("java.version"));
    out.println("STANDIN eula=" + new String(Files.readAllBytes(Paths.get("eula.txt")), StandardCharsets.UTF_8).trim());
    List<String> mods = new ArrayList<>();
    File[] modFiles = new File("mods").listFiles();
    if (modFiles != null) for (File f : modFiles) mods.add(f.getName());
    Collections.sort(mods);
    out.println("STANDIN mods=" + String.join(",", mods));
    out.println("STANDIN motd=" + props.getProperty("motd"));
    if (script.containsKey("exit-before-ready")) {
      // On the same stream as everything before it, so it is the log's last line.
      out.println("Failed to start the stand-in");
      System.exit(Integer.parseInt(script.getProperty("exit-before-ready")));
    }
    if (script.getProperty("bad-utf8", "false").equals("true")) {
      FileOutputStream raw = new FileOutputStream(FileDescriptor.out);
      raw.write(new byte[] {'b', 'a', 'd', ' ', (byte) 0xff, ' ', 'l', 'i', 'n', 'e', '\n'});
      raw.flush();
      out.println("after the bad line");
      System.err.println("stderr still works");
    }
    if (!script.getProperty("never-ready", "false").equals("true")) {
      ServerSocket socket = new ServerSocket();
      socket.setReuseAddress(true);
      socket.bind(new InetSocketAddress(Integer.parseInt(props.getProperty("server-port"))));
      Thread acceptor = new Thread(() -> {
        while (true) {
          try { socket.accept().close(); } catch (IOException e) { return; }
        }
      });
      acceptor.setDaemon(true);
      acceptor.start();
      out.println("Done! For help, type \"help\"");
    }
    boolean ignoreStop = script.getProperty("ignore-stop", "false").equals("true");
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String line;
    while ((line = in.readLine()) != null) {
      if (line.equals("stop")) {
        if (ignoreStop) { out.println("STANDIN ignoring stop"); continue; }
        out.println("Stopping the server");
        Files.write(worldDir.resolve("standin-saved.txt"), "saved".getBytes(StandardCharsets.UTF_8));
        System.exit(0);
      }
      out.println("STANDIN echo " + line);
    }
    if (ignoreStop) Thread.sleep(Long.MAX_VALUE);
  }
}
)JAVA";

}  // namespace

// A variable that is set but empty counts as unset. get() uses the result both for the cache key
// and to find javac.
stdfs::path StandInServer::java_home() {
  if (const char* env = std::getenv("KELVO_TEST_JAVA_HOME"); env != nullptr && *env != '\0') return env;
  return "/usr/lib/jvm/java-17-openjdk-amd64";
}

// A javac failure returns normally from the lambda, so the flag is spent and later calls throw the
// same message without a new attempt. An exception that leaves the lambda does not spend it, and
// the next call tries again. The object is never deleted, so the reference stays valid until the
// process ends.
const StandInServer& StandInServer::get() {
  static std::once_flag once;
  static StandInServer* built = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    // Compiled once per source and Java into a folder of its own; parallel
    // test processes each compile into a private folder and one rename wins.
    const std::string key = hash::sha1_hex(java_home().string() + "\n" + std::string(kServerSource)).substr(0, 16);
    const stdfs::path cache = stdfs::temp_directory_path() / fmt::format("kelvo-standin-server-{}", key);
    const stdfs::path cls = cache / "kelvo" / "standin" / "Server.class";
    std::error_code ec;
    // The marker is tested, not the class file: it arrives in the same rename as the class. An
    // error while looking counts as absent and leads to a build.
    if (!stdfs::is_regular_file(cache / "complete", ec)) {
      const stdfs::path dir = stdfs::temp_directory_path() / fmt::format("kelvo-standin-server-build-{}", hash::random_token(8));
      put(dir / "src" / "Server.java", kServerSource);
      platform::ProcessOptions options;
      options.program = java_home() / "bin" / "javac";
      // --release 17 makes a newer javac emit classes that Java 17 can still load.
      options.args = {"-nowarn", "--release", "17", "-d", (dir / "out").string(), (dir / "src" / "Server.java").string()};
      auto run = platform::run_captured(options, std::chrono::minutes(2));
      if (!run.has_value() || !run->status.success()) {
        // Either javac ran and its stderr comes before its stdout, or it never gave a result and
        // the error's own message is used.
        failure = run.has_value() ? run->err + run->out : run.error().message;
        stdfs::remove_all(dir, ec);
        return;
      }
      // Written before the rename, so no other process can see the marker without the class.
      put(dir / "out" / "complete", "");
      // The rename fails when another process has already filled the cache folder; that folder is
      // then used and this build is thrown away.
      stdfs::rename(dir / "out", cache, ec);
      stdfs::remove_all(dir, ec);
    }
    auto* result = new StandInServer();
    // jar() packs server_class_, so it must be loaded before either jar is built.
    result->server_class_ = slurp(cls);
    result->vanilla_jar_ = result->jar("vanilla", 0);
    // 20000 stored bytes alone carry the jar past the 16,384 the header promises.
    result->fabric_jar_ = result->jar("fabric", 20000);
    built = result;
  });
  if (built == nullptr) throw std::runtime_error("the stand-in server did not build: " + failure);
  return *built;
}

// The entry paths are fixed by the Java side: the class must sit under its package path, and the
// program reads its kind from the text file at the jar's root.
std::string StandInServer::jar(std::string_view kind, std::size_t padding) const {
  ZipBuilder zip;
  zip.add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: kelvo.standin.Server\r\n\r\n");
  zip.add("kelvo/standin/Server.class", server_class_);
  zip.add("kelvo-standin-kind.txt", std::string(kind));
  if (padding > 0) {
    // Bytes that do not compress, so the jar really is this much larger.
    std::string pad;
    // A xorshift generator with a fixed seed, so the padding is the same in each run. The seed
    // must not be zero, because zero would stay zero through every shift.
    std::uint32_t x = 2463534242u;
    while (pad.size() < padding) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      pad.push_back(static_cast<char>(x & 0xFF));
    }
    zip.add("kelvo-padding.bin", pad, ZipMethod::stored);
  }
  return zip.build();
}


}  // namespace kelvo::testing
