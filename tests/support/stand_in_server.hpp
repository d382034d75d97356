#pragma once
// A stand-in Minecraft dedicated server, built from Java source with the
// machine's Java 17 (javac) the first time a test or a fake needs it, packed
// as the vanilla server jar or as a Fabric server launcher.
//
// The stand-in (kelvo.standin.Server) reads `server-port` from the
// server.properties of its working folder, prints "STANDIN kind=<vanilla|
// fabric>", "STANDIN java=<java.version>", "STANDIN eula=<eula.txt>",
// "STANDIN mods=<sorted jar names>" and "STANDIN motd=<motd>", listens on the
// port, prints "Done! For help, type \"help\"" and then answers each console
// line with "STANDIN echo <line>". On "stop" it prints "Stopping the server",
// writes "standin-saved.txt" into the world folder (--universe/--world) and
// exits 0. A script `kelvo-standin-server.properties` in the world folder
// changes that:
//     ignore-stop=true      "stop" is answered "STANDIN ignoring stop"
//     exit-before-ready=N   print "Failed to start the stand-in", exit N
//     never-ready=true      never listen
//     bad-utf8=true         print a line that is not UTF-8 on stdout, then
//                           "after the bad line" on stdout and
//                           "stderr still works" on stderr

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::testing {

inline constexpr std::string_view kStandInServerScript = "kelvo-standin-server.properties";

class StandInServer {
 public:
  // Compiles on first use; throws std::runtime_error when Java 17 is missing
  // or the build fails.
  static const StandInServer& get();
  static std::filesystem::path java_home();
  // Built once: a zip carries its build time, and tests compare the jar a
  // fake served with the one asked for later.
  const std::string& vanilla_jar() const { return vanilla_jar_; }
  // At least 16,384 bytes, as a real Fabric server launcher is.
  const std::string& fabric_jar() const { return fabric_jar_; }

 private:
  std::string jar(std::string_view kind, std::size_t padding) const;
  std::string server_class_;
  std::string vanilla_jar_;
  std::string fabric_jar_;
};

}  // namespace kelvo::testing
