/*
 * Gets the jar a hosted server runs from, and a Java to run it with. Metadata documents are
 * fetched first and decide the jar's address and the Java major version; then the cached file is
 * tested, and a download replaces it when it does not pass. Metadata and jars go through one fetch
 * function, which checks the address against the client's host list and limits the body, so the
 * client has to be built before anything else. The Java step comes last, since it needs the major
 * version found on the way.
 */
#include "hosting/server_files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "gamefiles/java_discovery.hpp"
#include "gamefiles/java_runtime.hpp"
#include "hosting/server_metadata.hpp"

namespace kelvo::hosting {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kInvalidMetadata = "The Minecraft server service returned invalid metadata.";
constexpr int kMaxRedirects = 5;

// Gives an empty string for an address that does not parse; make_server_download_client removes
// such entries from its host list.
std::string host_of(const std::string& base) {
  auto u = url::parse(base);
  return u.has_value() ? u->host : std::string();
}

// Letter case is ignored, so a digest published in capitals still matches. An expected value that
// is not 40 digits long, an empty one included, never matches.
bool sha1_matches(std::string_view bytes, std::string_view expected) {
  const std::string actual = hash::sha1_hex(bytes);
  return actual.size() == expected.size() && text::ascii_iequals(actual, expected);
}

// The document as the given reader reads it, or `sentence`.
template <class Read>
auto fetch_document(const gamefiles::GameDownloadClient& client, std::string_view url, Read&& read,
                    std::string_view sentence) -> decltype(read(std::string_view())) {
  // A failed download keeps its own error; only a body the reader rejects is reported as
  // `sentence`, with the reader's message as context. The body is gone once this returns, so what
  // a reader gives back must not point into it.
  KELVO_ASSIGN_OR_RETURN(auto body, fetch_server_download(client, url, kServerMetadataCap));
  auto doc = read(body);
  if (!doc.has_value()) {
    Error e{std::string(sentence)};
    e.add_context(doc.error().message);
    return fail(std::move(e));
  }
  return doc;
}

// `java_major` is already resolved: 17 stands in when the metadata has no javaVersion. A caller
// that must tell a named 17 from the default has to look at `metadata.javaVersion`.
struct VanillaMetadata {
  ServerVersionMetadata metadata;
  std::uint32_t java_major = 17;
};

// The manifest, the version's entry and its metadata, checked against the
// manifest's digest.
Result<VanillaMetadata> vanilla_metadata(const gamefiles::GameDownloadClient& client, std::string_view game_version,
                                         const endpoints::Endpoints& endpoints) {
  KELVO_ASSIGN_OR_RETURN(auto manifest, fetch_document(client, endpoints.version_manifest, read_version_manifest, kInvalidMetadata));
  auto reference = find_version_reference(manifest, game_version);
  if (!reference) return fail(fmt::format("Minecraft version {} was not found.", game_version));
  KELVO_ASSIGN_OR_RETURN(auto body, fetch_server_download(client, reference->url, kServerMetadataCap));
  // The digest covers the exact bytes received, so it is tested before they are parsed.
  if (!sha1_matches(body, reference->sha1)) return fail("Minecraft server metadata failed its integrity check.");
  auto metadata = read_server_version_metadata(body);
  if (!metadata.has_value()) return fail("Minecraft server metadata is invalid.");
  VanillaMetadata out{std::move(*metadata), 17};
  if (out.metadata.javaVersion) out.java_major = out.metadata.javaVersion->majorVersion;
  return out;
}

// The Java a Fabric server of `game_version` needs when its metadata names
// none.
std::uint32_t fabric_fallback_java(std::string_view game_version) {
  // Only the first four characters count: 1.20.1 gives 17 and 1.21.4 gives 21.
  return game_version.substr(0, 4) == "1.20" ? 17 : 21;
}

}  // namespace

gamefiles::GameDownloadClient make_server_download_client(const endpoints::Endpoints& endpoints) {
  http::ClientConfig config;
  config.user_agent = std::string(gamefiles::kGameUserAgent);
  std::vector<std::string> hosts = {host_of(endpoints.fabric_meta), host_of(endpoints.version_manifest),
                                    text::ascii_lower(endpoints.mojang_game_files_host),
                                    text::ascii_lower(endpoints.mojang_legacy_download_host)};
  std::erase(hosts, std::string());
  // std::unique drops only neighbouring duplicates, so the sort has to come first. If all four
  // endpoints share one host, a single entry is left.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return gamefiles::GameDownloadClient{http::Client(config), std::chrono::seconds(15), std::chrono::seconds(120),
                                       std::move(hosts), nullptr};
}

// Also applied to addresses read out of downloaded metadata, which are held to the same host list
// as the configured endpoints.
Result<url::Url> check_server_download_url(const gamefiles::GameDownloadClient& client, std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed.has_value()) return fail("A server download URL is invalid.");
  if (!url::is_trusted_https(*parsed, client.trusted_hosts))
    return fail("A server file uses an untrusted download host.");
  return std::move(*parsed);
}

Result<std::string> fetch_server_download(const gamefiles::GameDownloadClient& client, std::string_view text,
                                          std::uint64_t cap) {
  KELVO_ASSIGN_OR_RETURN(auto url, check_server_download_url(client, text));
  http::Request request;
  request.url = url.text;
  // The check above sees only the first address, so the request carries the host list and the
  // limit of 5 redirects along with it.
  request.trusted_hosts = client.trusted_hosts;
  request.redirects.max_hops = kMaxRedirects;
  request.max_body_bytes = cap;
  request.connect_timeout = client.connect_timeout;
  request.total_timeout = client.total_timeout;
  auto response = client.http.send(request);
  auto failed = [&](std::string sentence, const http::HttpError& e) {
    Error error(std::move(sentence));
    error.add_context(e.describe());
    error.fields.url = url.text;
    return fail(std::move(error));
  };
  if (!response.has_value()) {
    const auto& e = response.error();
    switch (e.kind) {
      case http::Failure::untrusted:
        return failed("A server file uses an untrusted download host.", e);
      case http::Failure::unreachable:
        return failed("The Minecraft server download service could not be reached.", e);
      case http::Failure::bad_status:
        return failed(fmt::format("The Minecraft server download failed (HTTP {}).", e.status), e);
      case http::Failure::too_large:
        return failed("A server download exceeds its safety limit.", e);
      default:
        return failed("The Minecraft server download could not be read.", e);
    }
  }
  // A response that did arrive is still tested: a status such as 304 counts as a failure, and the
  // cap is compared with the bytes actually received.
  if (response->status < 200 || response->status > 299)
    return fail(fmt::format("The Minecraft server download failed (HTTP {}).", response->status));
  if (response->body.size() > cap) return fail("A server download exceeds its safety limit.");
  return std::move(response->body);
}

Result<ServerFile> ensure_server_file(const gamefiles::GameDownloadClient& client, std::string_view kind,
                                      std::string_view game_version, const stdfs::path& cache,
                                      const endpoints::Endpoints& endpoints) {
  // Kind and version make the name, as in vanilla-1.21.4.jar, so each pair has one file that a new
  // download overwrites. A kind other than "vanilla" takes the Fabric path.
  const stdfs::path file = cache / fmt::format("{}-{}.jar", kind, game_version);
  std::error_code ec;
  if (kind == "vanilla") {
    // The expected size and SHA-1 come from this fetch, so it runs before the cache is looked at;
    // even a start with a good cached jar needs the metadata.
    KELVO_ASSIGN_OR_RETURN(auto meta, vanilla_metadata(client, game_version, endpoints));
    const auto& server = meta.metadata.server;
    // The size is compared first, which spares hashing a body of the wrong length.
    auto good = [&](std::string_view bytes) {
      return bytes.size() == server.size && sha1_matches(bytes, server.sha1);
    };
    // A cached jar that is not a regular file (a link, a folder) is never
    // read; it is replaced by the download.
    if (stdfs::is_regular_file(stdfs::symlink_status(file, ec))) {
      // A jar that cannot be read or does not match is no error here; control falls through to the
      // download.
      auto cached = fs::read_capped(file, kServerFileCap);
      if (cached.has_value() && good(*cached)) return ServerFile{file, meta.java_major};
    }
    KELVO_ASSIGN_OR_RETURN(auto body, fetch_server_download(client, server.url, kServerFileCap));
    // Tested before the write, so a bad download leaves the cached file as it was.
    if (!good(body)) return fail("The Minecraft server failed its integrity check.");
    if (!fs::write_atomic(file, body).has_value()) return fail("The Minecraft server could not be saved.");
    return ServerFile{file, meta.java_major};
  }

  // Fabric.
  const std::string base = endpoints.fabric_meta;
  KELVO_ASSIGN_OR_RETURN(auto loaders, fetch_document(client, base + "/v2/versions/loader/" + std::string(game_version),
                                                      read_fabric_loader_list, kInvalidMetadata));
  if (loaders.empty()) return fail(fmt::format("Fabric does not provide a loader for {}.", game_version));
  // The first entry marked stable wins. When none is, the first of the list is taken, which exists
  // because an empty list has already returned.
  auto loader = std::find_if(loaders.begin(), loaders.end(), [](const auto& e) { return e.loader.stable; });
  if (loader == loaders.end()) loader = loaders.begin();
  KELVO_ASSIGN_OR_RETURN(auto installers, fetch_document(client, base + "/v2/versions/installer",
                                                         read_fabric_installer_list, kInvalidMetadata));
  if (installers.empty()) return fail("Fabric does not provide a server installer.");
  auto installer = std::find_if(installers.begin(), installers.end(), [](const auto& e) { return e.stable; });
  if (installer == installers.end()) installer = installers.begin();
  const std::string launcher_url = fmt::format("{}/v2/versions/loader/{}/{}/{}/server/jar", base, game_version,
                                               loader->loader.version, installer->version);

  // The Java comes from the version's own metadata: the older rule by the
  // version's name alone gave 17 to 1.20.5 and 1.20.6, which need 21.
  KELVO_ASSIGN_OR_RETURN(auto meta, vanilla_metadata(client, game_version, endpoints));
  // `meta.java_major` is 17 both when named and by default, so javaVersion itself is tested:
  // without it, 1.21.4 gets 21 here.
  const std::uint32_t java_major =
      meta.metadata.javaVersion ? meta.java_major : fabric_fallback_java(game_version);

  // symlink_status does not follow links, so a link is not taken for the launcher. On failure
  // file_size returns the largest value of its type, which would pass the minimum; the last !ec,
  // evaluated after it, catches that. A file of 16384 bytes is kept, one of 16383 is downloaded
  // again.
  const auto status = stdfs::symlink_status(file, ec);
  if (!ec && stdfs::is_regular_file(status) && stdfs::file_size(file, ec) >= kSmallestFabricLauncher && !ec)
    return ServerFile{file, java_major};
  KELVO_ASSIGN_OR_RETURN(auto body, fetch_server_download(client, launcher_url, kServerFileCap));
  // Same minimum as the cache test, so a launcher saved here passes that test on the next start.
  if (body.size() < kSmallestFabricLauncher) return fail("Fabric returned an incomplete server launcher.");
  if (!fs::write_atomic(file, body).has_value()) return fail("The Fabric server launcher could not be saved.");
  return ServerFile{file, java_major};
}

Result<stdfs::path> ensure_server_java(AppHandle& app, const gamefiles::GameDownloadClient& client,
                                       std::string_view instance_id, std::uint32_t major) {
  // A failed search is not reported; it leads to the install, whose result is returned.
  if (auto found = gamefiles::find_java_executable(major); found.has_value()) return *found;
  return gamefiles::install_mojang_java_runtime(app, fmt::format("host-{}", instance_id), client, major);
}

}  // namespace kelvo::hosting
