/*
 * Makes the running program the user's handler for a link scheme. register_deep_link_scheme finds
 * the program's path, builds the desktop entry around it, writes that to disk, and only then turns
 * to `xdg-mime`, which names the entry by its file name. The path passes through
 * quote_exec_argument, which escapes it in two passes whose order matters.
 */
#include "shell/scheme.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "shell/context.hpp"

namespace kelvo::shell {

namespace stdfs = std::filesystem;

std::string quote_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The value is then a string of the file format, where a backslash is
  // itself escaped, and `%` starts a field code.
  std::string out;
  // The second pass also doubles the backslashes that the first one added: `/opt/a$b` becomes
  // `"/opt/a\$b"` and then `"/opt/a\\$b"`. A backslash in the path itself ends up as four.
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string desktop_entry(const stdfs::path& executable, std::string_view scheme) {
  // `%u` is the field code that receives the link, so it stands outside the quoted path and its
  // `%` is not doubled.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={0}\n"
      "Comment=Game launcher and mod manager\n"
      "Exec={1} %u\n"
      "Icon={2}\n"
      "Terminal=false\n"
      "Categories=Game;\n"
      "MimeType=x-scheme-handler/{3};\n"
      "StartupWMClass={2}\n",
      kProductName, quote_exec_argument(executable.string()), kIdentifier, scheme);
}

namespace {
// The kernel's own link is read, so the result depends on neither `argv[0]` nor the working
// directory.
Result<stdfs::path> own_executable() {
  std::error_code ec;
  auto p = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("The launcher could not find its own program file.");
  return p;
}
}  // namespace

Status register_deep_link_scheme(std::string_view scheme) {
  KELVO_ASSIGN_OR_RETURN(auto exe, own_executable());
  auto base = platform::local_app_data_folder();
  if (!base.has_value()) return fail(base.error());
  auto folder = *base / "applications";
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec)
    return fail(fmt::format("The {} link handler could not be registered: {} could not be created ({}).",
                            scheme, folder.string(), ec.message()));
  std::string file_name = fmt::format("{}.desktop", kIdentifier);
  auto target = folder / file_name;
  std::string text = desktop_entry(exe, scheme);
  auto existing = fs::read_capped(target, 1u << 20);
  // A file that is missing or cannot be read counts as changed and is written.
  if (!existing.has_value() || *existing != text) {
    auto written = fs::write_atomic(target, text);
    if (!written.has_value())
      return fail(fmt::format("The {} link handler could not be registered: {}", scheme,
                              written.error().message));
  }

  auto xdg_mime = platform::find_on_path("xdg-mime");
  if (!xdg_mime.has_value()) return ok();
  std::string mime = fmt::format("x-scheme-handler/{}", scheme);
  platform::ProcessOptions query;
  query.program = *xdg_mime;
  query.args = {"query", "default", mime};
  auto current = platform::run_captured(query, std::chrono::seconds(10));
  if (current.has_value() && current->status.success()) {
    // The tool's answer ends in a line break, which would make the comparison with the bare file
    // name fail.
    std::string out = current->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out == file_name) return ok();
  }
  // Also reached when the query failed: an unknown default is treated like a foreign one.
  platform::ProcessOptions set;
  set.program = *xdg_mime;
  set.args = {"default", file_name, mime};
  auto r = platform::run_captured(set, std::chrono::seconds(10));
  if (!r.has_value() || !r->status.success())
    std::fprintf(stderr, "kelvo-launcher: xdg-mime could not make %s the default for %s links.\n",
                 file_name.c_str(), std::string(scheme).c_str());
  return ok();
}

}  // namespace kelvo::shell
