/*
 * Publishes release metadata, asset files and signed storage as routes on a FakeHttps server that
 * it holds only by reference. A published release becomes a chain of three answers: JSON on the
 * API host, a redirect on the site host, and the bytes on the download host. The download counters
 * keep no tally of their own; they filter the server's request log for that last hop. The storage
 * half works on live state instead, a mutex-guarded object map that its two route handlers share,
 * so what put_object stores is served by the download route. A release must be published before
 * the client asks for it.
 */
#include "support/fake_code_host.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::testing {

namespace {

constexpr const char* kApi = "api.github.com";
constexpr const char* kSite = "github.com";
constexpr const char* kDownloads = "objects.githubusercontent.com";

// The announced digest and size are independent of `bytes`, so a test can describe a file that
// differs from the one served.
nlohmann::ordered_json asset_json(const std::string& name, const std::string& url,
                                  const std::optional<std::string>& digest, const std::string& bytes,
                                  std::optional<std::uint64_t> size) {
  nlohmann::ordered_json asset = {{"name", name}, {"browser_download_url", url}};
  // Text other than "" and "null" goes out verbatim, so a digest that does not match the bytes can
  // be announced.
  const std::string d = digest.value_or("sha256:" + hash::sha256_hex(bytes));
  if (d == "null") asset["digest"] = nullptr;
  else if (!d.empty()) asset["digest"] = d;
  asset["size"] = size.value_or(bytes.size());
  asset["content_type"] = "application/octet-stream";
  return asset;
}

// The site's asset address answers with a redirect to the download host.
void route_asset(FakeHttps& server, const std::string& site_path, const std::string& bytes) {
  // "/a/b.zip" on the site becomes "/assets/a/b.zip" on the download host. The download counters
  // spell out this "/assets" path themselves, so both must change together.
  const std::string storage_path = "/assets" + site_path;
  server.route(kSite, site_path, Answer::redirect(FakeHttps::url(kDownloads, storage_path)));
  server.route(kDownloads, storage_path, Answer::text(bytes, 200, "application/octet-stream"));
}

}  // namespace

// The fixed start is 8 bytes: "MZ", 0x90 and five zeros. Empty `words` therefore gives 9 bytes
// with the space, then 55 zeros; text that already reaches 64 bytes is neither cut nor padded.
std::string mz_file(const std::string& words) {
  std::string out = "MZ";
  out += '\x90';
  out += std::string(5, '\0');
  out += words + " ";
  while (out.size() < 64) out += '\0';
  return out;
}

// `extra` is added last and its names are not compared with the built-in entries, so it adds
// entries and does not replace any here.
std::string runtime_zip(bool with_dobby, const std::vector<std::pair<std::string, std::string>>& extra) {
  ZipBuilder zip;
  zip.add("version.dll", mz_file("MelonLoader proxy stand-in"));
  if (with_dobby) zip.add("dobby.dll", mz_file("dobby stand-in"));
  zip.add_directory("MelonLoader");
  zip.add("MelonLoader/net6/MelonLoader.dll", mz_file("MelonLoader core stand-in"));
  for (const auto& [name, content] : extra) zip.add(name, content);
  return zip.build();
}

std::string FakeCodeHost::runtime_asset_url(const std::string& tag) {
  return FakeHttps::url(kSite, "/LavaGang/MelonLoader/releases/download/" + tag + "/MelonLoader.x64.zip");
}

// `r.tag` sets the reported tag_name and the asset path, `r.requested_tag` the lookup address.
// With "v0.7.1" and "v0.7.2", a lookup of v0.7.2 answers a release calling itself v0.7.1. `r.url`
// and `r.asset_name` change only the JSON; the archive stays routed at the standard path.
void FakeCodeHost::publish_runtime(const FakeRuntimeRelease& r) {
  const std::string site_path = "/LavaGang/MelonLoader/releases/download/" + r.tag + "/MelonLoader.x64.zip";
  const std::string url = r.url.value_or(FakeHttps::url(kSite, site_path));
  // The x86 asset comes first, so a client that takes the first entry instead of matching the name
  // picks the wrong one.
  nlohmann::ordered_json release = {
      {"tag_name", r.tag},
      {"name", "MelonLoader " + r.tag},
      {"assets", {asset_json("MelonLoader.x86.zip", FakeHttps::url(kSite, "/x86.zip"), std::nullopt, "x86", {}),
                  asset_json(r.asset_name, url, r.digest, r.archive, r.size)}}};
  server_.route(kApi, "/repos/LavaGang/MelonLoader/releases/tags/" + r.requested_tag, Answer::json(release.dump()));
  route_asset(server_, site_path, r.archive);
}

// The version 3.4.0 is fixed in the path, in the tag_name and in helper_downloads(), so the three
// must change together.
void FakeCodeHost::publish_mod_helper(const FakeHelperRelease& r) {
  const std::string site_path = "/gurrenm3/BTD-Mod-Helper/releases/download/3.4.0/Btd6ModHelper.dll";
  const std::string url = r.url.value_or(FakeHttps::url(kSite, site_path));
  nlohmann::ordered_json release = {{"tag_name", "3.4.0"},
                                    {"assets", {asset_json(r.asset_name, url, r.digest, r.dll, r.size)}}};
  server_.route(kApi, "/repos/gurrenm3/BTD-Mod-Helper/releases/latest", Answer::json(release.dump()));
  route_asset(server_, site_path, r.dll);
}

// Counts requests on the download host, so a client that stops at the site's redirect adds
// nothing.
std::size_t FakeCodeHost::runtime_downloads(const std::string& tag) const {
  return server_.requests_to(kDownloads, "/assets/LavaGang/MelonLoader/releases/download/" + tag + "/MelonLoader.x64.zip")
      .size();
}

std::size_t FakeCodeHost::helper_downloads() const {
  return server_.requests_to(kDownloads, "/assets/gurrenm3/BTD-Mod-Helper/releases/download/3.4.0/Btd6ModHelper.dll")
      .size();
}

// Counts lookups of v0.7.2 alone, the default `requested_tag`.
std::size_t FakeCodeHost::release_lookups() const {
  return server_.requests_to(kApi, "/repos/LavaGang/MelonLoader/releases/tags/v0.7.2").size();
}

namespace {

// Neither prefix is the start of the other ("sign/" against "upload/sign/"), so a path can belong
// to only one of the two handlers.
constexpr const char* kDownloadPrefix = "/storage/v1/object/sign/btd6-mod-submissions/";
constexpr const char* kUploadPrefix = "/storage/v1/object/upload/sign/btd6-mod-submissions/";

}  // namespace

// Shared by the route handlers and the FakeSignedStorage object; `mutex` guards both other
// members.
struct FakeSignedStorage::State {
  std::mutex mutex;
  std::map<std::string, std::string> objects;
  int upload_status = 200;
};

// The handlers capture the shared state and not `this`, so they stay valid if the server outlives
// this object.
FakeSignedStorage::FakeSignedStorage(FakeHttps& server) : server_(server), state_(std::make_shared<State>()) {
  auto state = state_;
  server_.route_handler(
      kHost, kDownloadPrefix,
      [state](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        auto it = state->objects.find(request.path.substr(std::string(kDownloadPrefix).size()));
        if (it == state->objects.end()) return Answer::json(R"({"error":"not_found"})", 404);
        return Answer::text(it->second, 200, "application/octet-stream");
      },
      true);
  server_.route_handler(
      kHost, kUploadPrefix,
      [state](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        if (request.method != "PUT") return Answer::json(R"({"error":"method"})", 405);
        // A status outside 200 to 299 leaves the map untouched: after a 413, an object stored
        // earlier under that name keeps its old bytes.
        if (state->upload_status >= 200 && state->upload_status <= 299)
          state->objects[request.path.substr(std::string(kUploadPrefix).size())] = request.body;
        return Answer::json(R"({"Key":"btd6-mod-submissions/x"})", state->upload_status);
      },
      true);
}

// Replaces an object of the same name. The lock is still held when download_url runs, which is
// fine because that function takes no lock.
std::string FakeSignedStorage::put_object(const std::string& name, const std::string& bytes) {
  auto state = state_;
  std::lock_guard lock(state->mutex);
  state->objects[name] = bytes;
  return download_url(name);
}

std::string FakeSignedStorage::download_url(const std::string& name) {
  return FakeHttps::url(kHost, std::string(kDownloadPrefix) + name + "?token=signed-download-token");
}

std::string FakeSignedStorage::upload_url(const std::string& name) {
  return FakeHttps::url(kHost, std::string(kUploadPrefix) + name + "?token=signed-upload-token");
}

// Holds for every later upload until it is set again.
void FakeSignedStorage::set_upload_status(int status) {
  auto state = state_;
  std::lock_guard lock(state->mutex);
  state->upload_status = status;
}

// Selects by host and path alone, so uploads that were refused are listed too.
std::vector<RecordedRequest> FakeSignedStorage::uploads() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.host == kHost && r.path.starts_with(kUploadPrefix)) out.push_back(r);
  return out;
}

}  // namespace kelvo::testing
