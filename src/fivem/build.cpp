/*
 * Holds one fixed descriptor for each platform and turns it into what the installer and the server
 * start need. current_fxserver_build copies the host's descriptor and lays the settings over two
 * of its fields, and fxserver_command builds the program path and arguments from a descriptor and
 * the unpacked folder. The entry-name check, the line splitter and the exit code wording are plain
 * text functions that keep no state.
 */
#include "fivem/build.hpp"

#include <fmt/format.h>

#include "core/launcher_settings.hpp"
#include "platform/system.hpp"

namespace kelvo::fivem {

namespace stdfs = std::filesystem;

// Names the file without its folders: "alpine/opt/cfx-server/FXServer" is reported as "FXServer".
std::string FxServerBuild::missing_program_sentence() const {
  return fmt::format("{} is missing from the official build.", stdfs::path(program).filename().string());
}

const FxServerBuild& windows_fxserver_build() {
  static const FxServerBuild build{
      "/artifacts/fivem/build_server_windows/master/",
      "/props/pageProps/legacy/recommended/windows/0/downloadURL",
      "server.7z",
      "FXServer.exe",
      {"FXServer.exe"},
  };
  return build;
}

const FxServerBuild& linux_fxserver_build() {
  static const FxServerBuild build{
      "/artifacts/fivem/build_proot_linux/master/",
      "/props/pageProps/legacy/recommended/linux/0/downloadURL",
      "fx.tar.xz",
      "alpine/opt/cfx-server/FXServer",
      {"run.sh", "alpine/opt/cfx-server/FXServer"},
  };
  return build;
}

FxServerBuild current_fxserver_build(const stdfs::path& data_folder) {
  // A copy, so the overrides below never change the shared static descriptors.
  FxServerBuild build = platform::host().name == "Windows" ? windows_fxserver_build() : linux_fxserver_build();
  // An override without a leading "/" is ignored and the default stays: the installer joins this
  // path straight onto the host name.
  if (auto path = settings::configured_text("KELVO_FIVEM_BUILD_PAGE_PATH", data_folder, "fivemBuildPagePath");
      path && path->starts_with("/"))
    build.page_path = *path;
  if (auto pointer =
          settings::configured_text("KELVO_FIVEM_BUILD_DATA_POINTER", data_folder, "fivemBuildDataPointer");
      pointer && pointer->starts_with("/"))
    build.data_pointer = *pointer;
  return build;
}

ServerCommand fxserver_command(const FxServerBuild& build, const stdfs::path& server_dir) {
  ServerCommand command;
  // The archive name decides, not the host, so the command follows whichever descriptor is passed
  // in.
  if (build.archive_name == windows_fxserver_build().archive_name) {
    command.program = server_dir / build.program;
    command.args = {"+exec", "server.cfg"};
    return command;
  }
  // run.sh: exec $S/alpine/opt/cfx-server/ld-musl-x86_64.so.1 --library-path
  // "$S/alpine/usr/lib/v8/:$S/alpine/lib/:$S/alpine/usr/lib/" --
  // $S/alpine/opt/cfx-server/FXServer +set citizen_dir $S/alpine/opt/cfx-server/citizen/ $*
  const std::string s = server_dir.string();
  command.program = server_dir / "alpine/opt/cfx-server/ld-musl-x86_64.so.1";
  command.args = {"--library-path",
                  fmt::format("{0}/alpine/usr/lib/v8/:{0}/alpine/lib/:{0}/alpine/usr/lib/", s),
                  "--",
                  (server_dir / build.program).string(),
                  "+set",
                  "citizen_dir",
                  s + "/alpine/opt/cfx-server/citizen/",
                  "+exec",
                  "server.cfg"};
  return command;
}

bool is_safe_windows_archive_entry(std::string_view raw) {
  std::string name(raw);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.starts_with("/")) return false;
  if (name.find(':') != std::string::npos) return false;
  std::size_t start = 0;
  // Whole components are compared, so "a..b" passes. "<=" also lets an empty last component
  // through the loop: "a/.." is read as "a" (start 0), then ".." (start 2), and refused.
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    if (name.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::vector<std::string> archive_listing_lines(std::string_view listing) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\r\n\nb" gives "a", "" and "b"; a last line without a line feed keeps its carriage return.
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    const bool last = nl == std::string_view::npos;
    std::string_view line = listing.substr(start, last ? std::string_view::npos : nl - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (last) break;
    start = nl + 1;
  }
  return lines;
}

std::string exit_code_description(std::uint32_t code) {
  // 0xC0000005 is shown as "exit code: 0xc0000005", not as a ten-digit decimal.
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

}  // namespace kelvo::fivem
