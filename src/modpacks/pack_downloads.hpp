#pragma once
// Every file a pack job fetches: the pack archive of a catalogue install and
// each file a pack names. Addresses must be https on a host below the
// Modrinth or CurseForge file domains (never a bare domain or an IP
// address), and so must every redirect hop. A body streams into a temporary
// beside its target while it is counted and hashed, and reaches the target
// only when it is within its cap and matches every digest given. The files
// of one job go one after another over the job's client, whose connections
// are reused from one file to the next.
//
// Failures are the sentences the pack jobs report:
//   "A modpack download URL is invalid."
//   "A modpack file uses an untrusted download host."
//   "The content provider could not be reached." (also a redirect hop off
//     https or off the trusted hosts)
//   "The content provider rejected a download (HTTP 404)."
//   "A downloaded modpack file exceeds the safety limit."
//   "A downloaded modpack file could not be read."
//   "The modpack contains an unsafe file path."
//   "A downloaded modpack file failed its integrity check."
//   "A modpack directory could not be created."
//   "A downloaded modpack file could not be saved."
//   "A downloaded modpack file could not be installed."

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/url.hpp"
#include "modpacks/pack_limits.hpp"

namespace kelvo::modpacks {

// The user agent pack downloads have always sent; file hosts know it.
inline constexpr std::string_view kPackDownloadUserAgent = "KelvoLauncher/0.5.1";

// The client of one pack job: shared by all its downloads, dropped with it.
struct PackDownloadClient {
  http::Client client;
};

// Failure: "The download client could not be prepared."
Result<PackDownloadClient> build_modpack_download_client();

// The trusted-host check of a download address: the parsed address, or
// "A modpack download URL is invalid." (not an absolute URL) or "A modpack
// file uses an untrusted download host." (not https, a user name or
// password, a port other than 443, or a host not below the file domains).
// The address is used as given: its percent escapes are kept.
Result<url::Url> validate_modpack_download_url(std::string_view address);

struct PackFileDownload {
  std::filesystem::path target;  // absolute, inside `beneath`
  std::string url;
  std::uint64_t cap = 0;  // the body may be exactly this long
  std::optional<std::string> sha1;
  std::optional<std::string> sha512;
  // The job's folder: the target's folders are made and opened below it
  // without following a link.
  std::filesystem::path beneath;
  // What the install's size total counts for it (the size the pack
  // declares); the cap when absent.
  std::optional<std::uint64_t> declared_size{};
  // Redirect hops followed, each to https on the file hosts.
  int max_redirects = 10;
  // The whole transfer, body included.
  std::chrono::seconds total_timeout{600};
};

// Downloads one file (replacing a file at the target) and answers how many
// bytes it has.
Result<std::uint64_t> download_modpack_file(const PackDownloadClient& client, const PackFileDownload& file);

// A pack's files in pack order, one after another: each one's declared size
// is added to `total` before it is fetched (the 12 GiB sentences stop the
// pack before the file that would cross), then it is downloaded, then
// `after_each(index, bytes)` runs (a progress report, the installer's own
// checks; its failure stops the rest). The first failure in pack order is
// the answer; nothing after it is asked for.
Status download_pack_files(const PackDownloadClient& client, std::span<const PackFileDownload> files,
                           PackSizeTotal& total,
                           const std::function<Status(std::size_t, std::uint64_t)>& after_each = {});

// The pack archive of a catalogue install, streamed to `target` (the job's
// archive file) with the 2 GiB cap and no digest.
Result<std::uint64_t> download_modpack_archive(const PackDownloadClient& client, const std::filesystem::path& target,
                                               std::string_view address, const std::filesystem::path& beneath);

}  // namespace kelvo::modpacks
