/*
 * Each call runs one straight chain: the digest is checked, the request sent, the answer parsed,
 * and the version must suit the instance before its files are searched. Any step that fails gives
 * an empty optional, so callers cannot tell a network failure from a file Modrinth does not have.
 * The second function wraps the first and keeps only the address, so both accept the same copies.
 */
#include "modpacks/identical_copy.hpp"

#include <algorithm>

#include "core/endpoints.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "modpacks/provider_api.hpp"

namespace kelvo::modpacks {

namespace {

// The catalogue's own time-out per request; the caller's client carries the
// rest of its policy (user agent, fence, connections).
constexpr std::chrono::seconds kLookupTimeout{15};
// A version is a few KiB; an answer past this is no copy.
constexpr std::uint64_t kAnswerCap = 16u * 1024u * 1024u;

}  // namespace

std::optional<IdenticalModrinthFile> lookup_identical_modrinth_file(const http::Client& client,
                                                                    std::string_view sha1,
                                                                    std::string_view game_version,
                                                                    std::string_view loader) {
  // The digest becomes part of the request path unescaped, so this check also keeps slashes and
  // query characters out of it.
  if (!hash::is_hex_digest(hash::Algorithm::sha1, sha1)) return std::nullopt;
  auto request = provider_get(endpoints::current().modrinth_api, "/version_file/" + std::string(sha1),
                              {{"algorithm", "sha1"}}, kLookupTimeout);
  request.max_body_bytes = kAnswerCap;
  auto answer = client.send(request);
  if (!answer.has_value() || answer->status < 200 || answer->status >= 300) return std::nullopt;
  auto version = parse_modrinth_version_file(answer->body);
  if (!version.has_value()) return std::nullopt;
  if (!version_supports_game_and_loader(*version, game_version, loader)) return std::nullopt;
  // The version may list other files beside the one asked for, so the digest is matched again for
  // each.
  for (const auto& file : version->files) {
    auto it = file.hashes.find("sha1");
    if (it == file.hashes.end() || !text::ascii_iequals(it->second, sha1)) continue;
    // The move takes the version's file list with it, so the loop must not go on after this.
    IdenticalModrinthFile out{std::move(*version), {}};
    out.file = file;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> find_identical_modrinth_copy(const http::Client& client, std::string_view sha1,
                                                        std::string_view game_version, std::string_view loader) {
  auto found = lookup_identical_modrinth_file(client, sha1, game_version, loader);
  if (!found) return std::nullopt;
  return std::move(found->file.url);
}

}  // namespace kelvo::modpacks
