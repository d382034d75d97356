/*
 * Turns package descriptions into the routes of a fake Thunderstore. publish() deals the packages
 * into chunks, serves each chunk and the index that lists their addresses, then has
 * serve_archives() route every version's download address to its archive. The addresses in the
 * listing records and the routes are put together separately from the same owner, name and number,
 * so a change to one path has to be made in both places.
 */
#include "support/fake_thunderstore.hpp"

#include <zlib.h>

#include <stdexcept>

#include "support/zip_builder.hpp"

namespace kelvo::testing {

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  // deflateBound() gives the largest size the output can reach, so the single deflate() call with
  // Z_FINISH has room to complete; the 32 bytes are spare.
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
  // zlib's input pointer is not const by default, but deflate() only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  // Ends the stream before the result is checked, so its memory is released when the throw below
  // happens too. `total_out` is a field of `z` and stays readable.
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  return out;
}

FakeTsPackage bepinex_pack(std::string_view name, std::string_view version) {
  FakeTsPackage p;
  p.owner = "BepInEx";
  p.name = std::string(name);
  p.categories = {"Libraries"};
  FakeTsVersion v;
  v.number = std::string(version);
  v.downloads = 1000;
  v.archive = bepinex_pack_archive(name);
  // Replaces the version 1.0.0 that a new FakeTsPackage starts with; appending would publish both.
  p.versions = {v};
  return p;
}

// The icon and the manifest lie at the top of the archive and the loader files one level down, so
// an installer has to strip `folder` to put winhttp.dll beside the game.
std::string bepinex_pack_archive(std::string_view folder) {
  const std::string f(folder);
  return ZipBuilder()
      .add("icon.png", "png")
      .add("manifest.json", R"({"name":")" + f + R"("})")
      .add(f + "/winhttp.dll", "doorstop proxy")
      .add(f + "/doorstop_config.ini", "[General]\nenabled = true\ntarget_assembly=BepInEx\\core\\BepInEx.Preloader.dll\n")
      .add(f + "/.doorstop_version", "4.3.0")
      .add(f + "/BepInEx/core/BepInEx.Preloader.dll", "preloader")
      .add(f + "/BepInEx/core/BepInEx.dll", "bepinex")
      .add(f + "/BepInEx/config/BepInEx.cfg", "[Logging]\nEnabled = true\n")
      .build();
}

// For owner Crew1, name Radar1 and number 1.1.0 the path is /package/download/Crew1/Radar1/1.1.0/,
// which serve_archives() has to route with the same closing slash.
std::string download_url(const FakeTsPackage& p, const FakeTsVersion& v) {
  return FakeHttps::url(kThunderstoreHost, "/package/download/" + p.owner + "/" + p.name + "/" + v.number + "/");
}

std::string archive_url(const FakeTsPackage& p, const FakeTsVersion& v) {
  return FakeHttps::url(kThunderstoreCdnHost,
                        "/live/repository/packages/" + p.owner + "-" + p.name + "-" + v.number + ".zip");
}

// The dates of creation, the ids and the file size are the same for every package, so they can't
// tell packages apart, and the size does not follow the archive's real length.
nlohmann::ordered_json listing_record(const FakeTsPackage& p) {
  // Starts as an array, so a package without versions lists [] and not null.
  nlohmann::ordered_json versions = nlohmann::ordered_json::array();
  for (const auto& v : p.versions) {
    versions.push_back({{"name", p.name},
                        {"full_name", p.full_name() + "-" + v.number},
                        {"description", v.description},
                        {"icon", FakeHttps::url(kThunderstoreCdnHost, "/live/repository/icons/" + p.full_name() + ".png")},
                        {"version_number", v.number},
                        {"dependencies", v.dependencies},
                        {"download_url", download_url(p, v)},
                        {"downloads", v.downloads},
                        {"date_created", "2023-05-06T07:08:09.000Z"},
                        {"website_url", ""},
                        {"is_active", v.active},
                        {"uuid4", "00000000-0000-4000-8000-000000000000"},
                        {"file_size", 1234}});
  }
  return {{"name", p.name},
          {"full_name", p.full_name()},
          {"owner", p.owner},
          {"package_url", FakeHttps::url(kThunderstoreHost, "/c/test/p/" + p.owner + "/" + p.name + "/")},
          {"donation_link", nullptr},
          {"date_created", "2023-05-06T07:08:09.000Z"},
          {"date_updated", p.date_updated},
          {"uuid4", "00000000-0000-4000-8000-000000000001"},
          {"rating_score", 3},
          {"is_pinned", false},
          {"is_deprecated", p.deprecated},
          {"has_nsfw_content", p.nsfw},
          {"categories", p.categories},
          {"versions", versions}};
}

std::string FakeThunderstore::index_path(std::string_view community) {
  return "/c/" + std::string(community) + "/api/v1/package-listing-index/";
}

// The name ends in .json.gz for plain chunks as well; only the body and the content type differ.
std::string FakeThunderstore::chunk_path(std::string_view community, std::size_t i) {
  return "/live/community/" + std::string(community) + "/chunk-" + std::to_string(i) + ".json.gz";
}

void FakeThunderstore::serve_index(std::string_view community, Answer answer) {
  server_.route(std::string(kThunderstoreHost), index_path(community), std::move(answer));
}

void FakeThunderstore::serve_chunk(std::string_view path, Answer answer) {
  server_.route(std::string(kThunderstoreCdnHost), std::string(path), std::move(answer));
}

void FakeThunderstore::serve_archives(const FakeTsPackage& p) {
  for (const auto& v : p.versions) {
    std::string archive = v.archive;
    // Without ready bytes the archive is built from `files`. The default DLL holds the package's
    // full name and version, so an installed file shows which version it came from.
    if (archive.empty()) {
      ZipBuilder zip;
      zip.add("manifest.json", R"({"name":")" + p.name + R"("})");
      if (v.files.empty()) zip.add(p.name + ".dll", p.full_name() + "-" + v.number);
      for (const auto& [name, content] : v.files) zip.add(name, content);
      archive = zip.build();
    }
    const std::string cdn_path = "/live/repository/packages/" + p.owner + "-" + p.name + "-" + v.number + ".zip";
    server_.route(std::string(kThunderstoreHost), "/package/download/" + p.owner + "/" + p.name + "/" + v.number + "/",
                  Answer::redirect(archive_url(p, v)));
    Answer a = Answer::text(std::move(archive), 200, "application/zip");
    server_.route(std::string(kThunderstoreCdnHost), cdn_path, std::move(a));
  }
}

std::vector<std::string> FakeThunderstore::publish(std::string_view community, const std::vector<FakeTsPackage>& packages,
                                                   std::size_t chunks, bool plain) {
  // Zero chunks would leave the packages no body to go into, so it counts as one.
  if (chunks == 0) chunks = 1;
  std::vector<nlohmann::ordered_json> bodies(chunks, nlohmann::ordered_json::array());
  // Deals the packages out in runs that keep their order: five packages in two chunks give 0, 0,
  // 0, 1, 1. As i is below the package count, the result stays below `chunks`. A chunk that gets
  // no package is served as [].
  for (std::size_t i = 0; i < packages.size(); ++i) bodies[i * chunks / std::max<std::size_t>(packages.size(), 1)].push_back(listing_record(packages[i]));
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::string path = chunk_path(community, i);
    const std::string text = bodies[i].dump();
    serve_chunk(path, Answer::text(plain ? text : gzip(text), 200, plain ? "application/json" : "application/gzip"));
    urls.push_back(FakeHttps::url(kThunderstoreCdnHost, path));
  }
  // The index is gzip-compressed even when `plain` is set, which affects the chunks only.
  serve_index(community, Answer::text(gzip(nlohmann::ordered_json(urls).dump()), 200, "application/json"));
  for (const auto& p : packages) serve_archives(p);
  return urls;
}

}  // namespace kelvo::testing
