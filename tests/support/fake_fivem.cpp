/*
 * Builds a small download page, a server build and a data archive in memory and registers them as
 * fixed answers on a loopback HTTPS server. The constructor sets up all three routes, so the fake
 * is usable at once; serve_page and serve_build later swap the content of one route each. The page
 * embeds JSON that holds the build's address, so a client reads the page first and follows it to
 * the archive. That archive carries shell scripts where the real build has binaries, so the
 * unpacked tree can be started.
 */
#include "support/fake_fivem.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

#include "support/zip_builder.hpp"

namespace kelvo::testing {

namespace {

// The loader gets its own options first and the server command after "--", which is the mark
// kLoader searches for.
constexpr std::string_view kRunSh =
    "#!/bin/sh\n"
    "SCRIPTPATH=$(dirname \"$(readlink -f \"$0\")\")\n"
    "exec $SCRIPTPATH/alpine/opt/cfx-server/ld-musl-x86_64.so.1 --library-path "
    "\"$SCRIPTPATH/alpine/usr/lib/v8/:$SCRIPTPATH/alpine/lib/:$SCRIPTPATH/alpine/usr/lib/\" -- "
    "$SCRIPTPATH/alpine/opt/cfx-server/FXServer +set citizen_dir $SCRIPTPATH/alpine/opt/cfx-server/citizen/ $*\n";

// Given `--library-path X -- FXServer +set a b`, the loop drops two arguments and the last shift
// drops the "--". exec then replaces the shell, so the exit code is the server's own.
constexpr std::string_view kLoader =
    "#!/bin/bash\n"
    "# Stand-in loader: runs the program after \"--\" with its arguments.\n"
    "while [ $# -gt 0 ] && [ \"$1\" != \"--\" ]; do shift; done\n"
    "shift\n"
    "exec \"$@\"\n";

// The backslashes are doubled so that bash's printf, not the C++ compiler, turns them into bytes.
// The mode is read after the fixed lines, so those appear in every mode.
constexpr std::string_view kServer =
    "#!/bin/bash\n"
    "echo \"FXServer stand-in $*\"\n"
    "printf 'crlf line\\r\\n'\n"
    "printf 'bad \\xff\\xfe line\\n'\n"
    "echo 'after the bad line'\n"
    "echo 'a line on stderr' >&2\n"
    "mode=$(cat standin-mode 2>/dev/null)\n"
    "case \"$mode\" in\n"
    "  exit:*) exit \"${mode#exit:}\";;\n"
    "  ignore) exec sleep 600;;\n"
    "esac\n"
    "while IFS= read -r line; do\n"
    "  case \"$line\" in\n"
    "    quit\\ *) echo bye; exit \"${line#quit }\";;\n"
    "    *) echo \"echo: $line\";;\n"
    "  esac\n"
    "done\n";

}  // namespace

// `server` is kept by reference and must outlive this object.
FakeFiveM::FakeFiveM(FakeHttps& server) : server_(server) {
  serve_page(page_with_data(data_recommending(build_url())));
  serve_build(fx_tar_xz());
  server_.route(std::string(kDataHost), std::string(kDataPath), Answer::text(server_data_zip(), 200, "application/zip"));
}

// `data` goes in unescaped, so even malformed JSON reaches the client unchanged, but a "</script>"
// inside it would end the element early.
std::string FakeFiveM::page_with_data(std::string_view data) {
  return "<!DOCTYPE html><html><head><title>Artifacts</title></head><body><div id=\"__next\"></div>"
         "<script id=\"__NEXT_DATA__\" type=\"application/json\">" +
         std::string(data) + "</script></body></html>";
}

std::string FakeFiveM::data_recommending(std::string_view url) {
  return "{\"props\":{\"pageProps\":{\"legacy\":{\"recommended\":{\"linux\":[{\"version\":\"12345\",\"downloadURL\":\"" +
         std::string(url) + "\"}]}}}},\"page\":\"/artifacts\"}";
}

std::string FakeFiveM::build_url() { return "https://" + std::string(kBuildHost) + std::string(kBuildPath); }

std::string FakeFiveM::tar_xz(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_xz(a);
  std::string out;
  // The callback appends compressed bytes to `out`, whose address it receives as `data`.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // The first match decides the type: a symbolic link target wins over a hard link target, and
    // both win over the directory flag.
    if (!e.symlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.symlink.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (!e.hardlink.empty()) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_entry_set_perm(entry, e.mode);
    } else if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // A tar header precedes its data, so the size has to be known before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (!e.content.empty() && e.symlink.empty() && e.hardlink.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // The compressor holds data back until the close, so `out` is complete only from here on.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string FakeFiveM::fx_tar_xz() {
  // The symbolic link target is relative to the link's own folder, while the hard link names an
  // entry from the archive's root. That entry comes earlier in the list, so it is already unpacked
  // when the link is made.
  return tar_xz({
      {"./", "", 0755, "", "", true},
      {"./run.sh", std::string(kRunSh), 0755},
      {"./alpine/opt/cfx-server/", "", 0755, "", "", true},
      {"./alpine/opt/cfx-server/ld-musl-x86_64.so.1", std::string(kLoader), 0755},
      {"./alpine/opt/cfx-server/FXServer", std::string(kServer), 0755},
      {"./alpine/opt/cfx-server/citizen/scripting/lua/init.lua", "-- citizen\n", 0644},
      {"./alpine/lib/libc.musl-x86_64.so.1", "", 0777, "../opt/cfx-server/ld-musl-x86_64.so.1"},
      {"./alpine/usr/lib/v8/libv8.so", "", 0644, "", "./alpine/opt/cfx-server/citizen/scripting/lua/init.lua"},
  });
}

std::string FakeFiveM::server_data_zip() {
  ZipBuilder zip;
  zip.add_directory("cfx-server-data-master/");
  zip.add("cfx-server-data-master/README.md", "# cfx-server-data\n");
  zip.add("cfx-server-data-master/resources/[managers]/mapmanager/fxmanifest.lua", "fx_version 'adamant'\n");
  zip.add("cfx-server-data-master/resources/[gameplay]/chat/fxmanifest.lua", "fx_version 'cerulean'\n");
  zip.add("cfx-server-data-master/resources/[system]/sessionmanager/fxmanifest.lua", "fx_version 'cerulean'\n");
  return zip.build();
}

void FakeFiveM::serve_page(std::string page) {
  // The host and path are the same at every call, so a new page replaces the earlier one.
  server_.route(std::string(kBuildHost), std::string(kPagePath), Answer::text(std::move(page), 200, "text/html"));
}

void FakeFiveM::serve_build(std::string bytes) {
  server_.route(std::string(kBuildHost), std::string(kBuildPath),
                Answer::text(std::move(bytes), 200, "application/octet-stream"));
}

}  // namespace kelvo::testing
