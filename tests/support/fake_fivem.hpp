#pragma once
// The FiveM platform as the FXServer installation meets it, on the loopback
// HTTPS fake: the Linux build page with its embedded page data naming the
// recommended build, the build `fx.tar.xz` and the official server-data ZIP.
//
// The build is a small musl-like tree made here: `run.sh`, the loader
// `alpine/opt/cfx-server/ld-musl-x86_64.so.1` (a script that runs what
// follows its "--") and a stand-in `FXServer` script, executable bits set,
// with a symbolic link and a hard link inside the tree. The stand-in server
// prints its arguments, a line ending in CR LF, a line that is not UTF-8 and
// a line on standard error, then answers each input line with "echo: <line>"
// and ends with the code N at "quit N". A file `standin-mode` in its working
// folder changes that: "exit:N" ends at once with N, "ignore" ignores its
// input and sleeps.

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_https.hpp"

namespace kelvo::testing {

class FakeFiveM {
 public:
  static constexpr std::string_view kBuildHost = "runtime.fivem.net";
  static constexpr std::string_view kPagePath = "/artifacts/fivem/build_proot_linux/master/";
  static constexpr std::string_view kBuildPath = "/artifacts/fivem/build_proot_linux/master/12345-abc/fx.tar.xz";
  static constexpr std::string_view kDataHost = "codeload.github.com";
  static constexpr std::string_view kDataPath = "/citizenfx/cfx-server-data/zip/refs/heads/master";

  // Routes the page, the build and the server data.
  explicit FakeFiveM(FakeHttps& server);

  // The page with `data` (a JSON text) as its embedded page data.
  static std::string page_with_data(std::string_view data);
  // The page data naming `url` as the recommended Linux build.
  static std::string data_recommending(std::string_view url);
  static std::string build_url();

  // The stand-in build (tar.xz) and the server-data ZIP.
  static std::string fx_tar_xz();
  static std::string server_data_zip();
  // A tar.xz of these entries: {name, content, mode, link target, hard link?}.
  struct TarEntry {
    std::string name;
    std::string content;
    unsigned mode = 0644;
    std::string symlink;   // non-empty: a symbolic link to this
    std::string hardlink;  // non-empty: a hard link to this entry name
    bool directory = false;
  };
  static std::string tar_xz(const std::vector<TarEntry>& entries);

  void serve_page(std::string page);
  void serve_build(std::string bytes);

 private:
  FakeHttps& server_;
};

}  // namespace kelvo::testing
