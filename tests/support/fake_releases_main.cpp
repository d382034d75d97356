// kelvo_fake_releases: a loopback fake of the code-hosting service's release
// API and download host, as a program of its own for the window's browser
// tests of the self-update, which start the real (or an installed) launcher
// and cannot reach into its process.
//
// It prints, one per line:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>
//   KELVO_TEST_CA_FILE=<path>
//   READY
// then reads commands from standard input, one per line, answering each with
// "OK" or "ERROR <sentence>":
//   publish <folder>    the folder's kelvo-update.json becomes the latest
//                       release of kelvo-launcher/kelvo-launcher (tag
//                       "app-v" + its version), and the installer beside it
//                       (named by the last segment of the manifest's url) is
//                       served at that url, through a redirect to the object
//                       host as the real service does
//   tamper              the manifest served from now on has one byte of its
//                       description changed
// It ends at "quit" or at the end of its input.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "support/fake_https.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::Answer;
using kelvo::testing::FakeHttps;

constexpr const char* kApi = "api.github.com";
constexpr const char* kWeb = "github.com";
constexpr const char* kObjects = "objects.githubusercontent.com";
constexpr const char* kReleasePath = "/repos/kelvo-launcher/kelvo-launcher/releases/latest";
constexpr const char* kFixedPath = "/kelvo-launcher/kelvo-launcher/releases/latest/download/kelvo-update.json";

struct Published {
  std::string manifest;  // as served
  std::string version;
};

void answer(const std::string& line) { std::cout << line << std::endl; }

std::string publish(FakeHttps& fake, const stdfs::path& folder, Published& out) {
  auto text = kelvo::fs::read_capped(folder / "kelvo-update.json", 1 << 20);
  if (!text.has_value()) return "ERROR " + (folder / "kelvo-update.json").string() + " cannot be read";
  auto doc = kelvo::json::parse(*text);
  if (!doc.has_value()) return "ERROR the manifest is not JSON";
  auto record = doc->root().as_record();
  if (!record.has_value()) return "ERROR the manifest is not an object";
  auto version = record->req_string("version");
  auto address = record->req_string("url");
  if (!version.has_value() || !address.has_value()) return "ERROR the manifest lacks version or url";
  auto url = kelvo::url::parse(*address);
  if (!url.has_value()) return "ERROR the manifest's url does not parse";
  const std::string file = url->path.substr(url->path.rfind('/') + 1);
  auto installer = kelvo::fs::read_capped(folder / file, 512u << 20);
  if (!installer.has_value()) return "ERROR the installer " + (folder / file).string() + " cannot be read";

  out.manifest = *text;
  out.version = *version;
  const std::string asset_path =
      "/kelvo-launcher/kelvo-launcher/releases/download/app-v" + *version + "/kelvo-update.json";
  kelvo::json::Json release = {
      {"tag_name", "app-v" + *version},
      {"draft", false},
      {"prerelease", false},
      {"assets",
       {{{"name", file}, {"browser_download_url", *address}},
        {{"name", "kelvo-update.json"}, {"browser_download_url", FakeHttps::url(kWeb, asset_path)}}}}};
  fake.route(kApi, kReleasePath, Answer::json(kelvo::json::to_compact(release)));
  fake.route(kWeb, asset_path, Answer::json(out.manifest));
  fake.route(kWeb, kFixedPath, Answer::json(out.manifest));
  const std::string object_path = "/release-assets/" + file;
  fake.route(kWeb, url->path, Answer::redirect(FakeHttps::url(kObjects, object_path)));
  fake.route(kObjects, object_path, Answer::text(std::move(*installer), 200, "application/octet-stream"));
  return "OK";
}

std::string tamper(FakeHttps& fake, Published& published) {
  if (published.manifest.empty()) return "ERROR nothing is published";
  const auto at = published.manifest.find("\"description\":\"");
  if (at == std::string::npos) return "ERROR the manifest has no description";
  // One byte: a description "" becomes "x", anything else its first letter flipped.
  const auto pos = at + 15;
  if (published.manifest[pos] == '"') published.manifest.insert(pos, "x");
  else published.manifest[pos] = published.manifest[pos] == 'x' ? 'y' : 'x';
  const std::string asset_path =
      "/kelvo-launcher/kelvo-launcher/releases/download/app-v" + published.version + "/kelvo-update.json";
  fake.route(kWeb, asset_path, Answer::json(published.manifest));
  fake.route(kWeb, kFixedPath, Answer::json(published.manifest));
  return "OK";
}

}  // namespace

int main() {
  try {
    FakeHttps fake;
    Published published;
    answer("KELVO_TEST_CONNECT_TO=127.0.0.1:" + std::to_string(fake.port()));
    answer("KELVO_TEST_CA_FILE=" + fake.ca_file().string());
    answer("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      in >> command;
      if (command == "quit") break;
      if (command == "publish") {
        std::string folder;
        std::getline(in >> std::ws, folder);
        answer(publish(fake, folder, published));
      } else if (command == "tamper") {
        answer(tamper(fake, published));
      } else {
        answer("ERROR unknown command " + command);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_fake_releases: %s\n", e.what());
    return 1;
  }
  return 0;
}
