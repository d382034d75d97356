/*
 * Builds one GET request, sends that same request until an answer settles it or the attempts run
 * out, and sorts the outcome into an address, nothing or a failure sentence. Each send is first
 * reduced to a status number, and the branches after it decide on that number. Only a 2xx body
 * reaches read_answer, which parses it under a size cap.
 */
#include "modpacks/curseforge_download_url.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/endpoints.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "modpacks/provider_api.hpp"

namespace kelvo::modpacks {

namespace {

constexpr int kAttempts = 3;

std::string lookup_failed(long status) {
  return fmt::format("CurseForge download lookup failed (HTTP {}). Retry later.", status);
}

Result<std::optional<std::string>> read_answer(std::string_view body) {
  auto doc = json::parse(body, {.max_bytes = kMaxProviderAnswerBytes});
  if (!doc.has_value()) return fail(std::string(kCurseForgeInvalidDownloadUrl));
  auto rec = doc->root().as_record_of({"data"});
  if (!rec.has_value()) return fail(std::string(kCurseForgeInvalidDownloadUrl));
  auto data = rec->opt_string("data");
  if (!data.has_value()) return fail(std::string(kCurseForgeInvalidDownloadUrl));
  // Trimming serves only this test: a blank text counts as nothing, while a real address is
  // returned with its spaces.
  if (!data->has_value() || text::trim(**data).empty()) return std::optional<std::string>();
  return std::move(*data);
}

}  // namespace

Result<std::optional<std::string>> fetch_curseforge_download_url(const http::Client& client,
                                                                 std::string_view api_key,
                                                                 std::uint64_t mod_id, std::uint64_t file_id,
                                                                 const RetrySleep& sleep) {
  // Checked before the request exists, so a bad key costs neither a send nor a wait.
  if (!is_sendable_header_value(api_key)) return fail(std::string(kCurseForgeUnreachableForUrl));
  auto request = provider_get(endpoints::current().curseforge_api,
                              fmt::format("/mods/{}/files/{}/download-url", mod_id, file_id), {},
                              kDownloadUrlTimeout);
  request.headers.emplace_back("x-api-key", std::string(api_key));
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt + 1 >= kAttempts;
    auto answer = client.send(request);
    // 0 stands for no answer at all, which shares the retry path with 429 and 5xx.
    long status = 0;
    if (answer.has_value()) {
      status = answer->status;
    } else if (answer.error().kind != http::Failure::unreachable &&
               answer.error().kind != http::Failure::untrusted) {
      // The status arrived but the body did not (cut off, over the cap).
      status = answer.error().status;
    }
    if (status >= 200 && status < 300) {
      // A 2xx whose body was lost is final and is not asked for again.
      if (!answer.has_value()) return fail(std::string(kCurseForgeInvalidDownloadUrl));
      return read_answer(answer->body);
    }
    if (status == 403 || status == 404) return std::optional<std::string>();
    const bool retry = status == 0 || status == 429 || (status >= 500 && status <= 599);
    if (!retry || last) {
      if (status == 0) return fail(std::string(kCurseForgeUnreachableForUrl));
      return fail(lookup_failed(status));
    }
    // Attempts count from 0, so the waits are 500 * 1 and 500 * 2 ms; the third attempt returns
    // above.
    const auto wait = std::chrono::milliseconds(500 * (attempt + 1));
    if (sleep) {
      sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

}  // namespace kelvo::modpacks
