#pragma once
// Thunderstore on the loopback HTTPS fake, under its real host names: a
// community's listing index on the web host, its chunks (gzip or plain) on
// the content-delivery host, and each version's archive behind the web
// host's download address, which redirects to the CDN as the real one does.
//
// Packages are described as data; the listing records, the archives and
// their addresses are made here, so tests state only what differs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"

namespace kelvo::testing {

inline constexpr std::string_view kThunderstoreHost = "thunderstore.io";
inline constexpr std::string_view kThunderstoreCdnHost = "gcdn.thunderstore.io";

struct FakeTsVersion {
  std::string number = "1.0.0";
  std::vector<std::string> dependencies;  // version ids
  bool active = true;
  std::uint64_t downloads = 10;
  std::string description = "A test package.";
  // The archive's files (name → content); empty: one plugin DLL named
  // after the package. Ignored when `archive` is set.
  std::vector<std::pair<std::string, std::string>> files;
  std::string archive;  // the archive's bytes as served, when set
};

struct FakeTsPackage {
  std::string owner;
  std::string name;
  std::vector<FakeTsVersion> versions{FakeTsVersion{}};
  std::vector<std::string> categories{"Mods"};
  bool deprecated = false;
  bool nsfw = false;
  std::string date_updated = "2024-01-02T03:04:05.000Z";

  std::string full_name() const { return owner + "-" + name; }
};

// The loader pack of a game: its loader folder with the doorstop files and
// the BepInEx core, as the real pack's archive lays them out.
FakeTsPackage bepinex_pack(std::string_view name = "BepInExPack", std::string_view version = "5.4.2100");
// The archive of a loader pack (`folder` is its loader folder).
std::string bepinex_pack_archive(std::string_view folder);

// One package record as the listing writes it.
nlohmann::ordered_json listing_record(const FakeTsPackage& package);
// The download address of a version on the web host, and the CDN address
// it redirects to.
std::string download_url(const FakeTsPackage& package, const FakeTsVersion& version);
std::string archive_url(const FakeTsPackage& package, const FakeTsVersion& version);
// gzip (one member) of `bytes`.
std::string gzip(std::string_view bytes);

class FakeThunderstore {
 public:
  explicit FakeThunderstore(FakeHttps& server) : server_(server) {}

  // Publishes `packages` as `community`'s listing in `chunks` chunks (the
  // packages dealt out in order), gzip-compressed unless `plain`, and every
  // version's archive. Answers the chunks' addresses.
  std::vector<std::string> publish(std::string_view community, const std::vector<FakeTsPackage>& packages,
                                   std::size_t chunks = 2, bool plain = false);
  // Serves a body as `community`'s index / as a chunk, for damaged answers.
  void serve_index(std::string_view community, Answer answer);
  void serve_chunk(std::string_view path, Answer answer);
  // Serves the archives of `package` (all versions).
  void serve_archives(const FakeTsPackage& package);

  static std::string index_path(std::string_view community);
  static std::string chunk_path(std::string_view community, std::size_t i);

  FakeHttps& server() { return server_; }

 private:
  FakeHttps& server_;
};

}  // namespace kelvo::testing
