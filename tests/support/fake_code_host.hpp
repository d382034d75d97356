#pragma once
// The code host's release API and asset host on the loopback HTTPS fake, for
// the managed mod runtime and the BTD6 Mod Helper: the MelonLoader release by
// tag (api.github.com/repos/LavaGang/MelonLoader/releases/tags/<tag>), the
// Mod Helper's latest release (…/gurrenm3/BTD-Mod-Helper/releases/latest),
// and their assets on github.com, which redirect to the download host
// objects.githubusercontent.com as the real site does.
//
// Also the stand-in files those releases carry: a runtime archive with the
// two bridge files and the loader folder, and small MZ files with marker
// words for the Mod Helper and the mods of the tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_https.hpp"

namespace kelvo::testing {

// "MZ", then `words` (each followed by a space), padded to at least 64 bytes.
std::string mz_file(const std::string& words = "");

// A MelonLoader.x64.zip stand-in: version.dll, dobby.dll (unless
// `with_dobby` is false), MelonLoader/net6/MelonLoader.dll, plus `extra`
// entries (name, content).
std::string runtime_zip(bool with_dobby = true,
                        const std::vector<std::pair<std::string, std::string>>& extra = {});

struct FakeRuntimeRelease {
  std::string tag = "v0.7.2";
  // The tag the release answers for (Bloons TD 6's pin unless set).
  std::string requested_tag = "v0.7.2";
  std::string archive = runtime_zip();
  std::string asset_name = "MelonLoader.x64.zip";
  // Defaults: the allow-listed address, "sha256:" + the archive's digest,
  // the archive's size. `digest` = "" leaves the member out; "null" writes null.
  std::optional<std::string> url;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> size;
};

struct FakeHelperRelease {
  std::string dll = mz_file("Btd6ModHelper stand-in 3.4.0");
  std::string asset_name = "Btd6ModHelper.dll";
  std::optional<std::string> url;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> size;
};

class FakeCodeHost {
 public:
  explicit FakeCodeHost(FakeHttps& server) : server_(server) {}

  // Routes the release (by its tag) and its asset.
  void publish_runtime(const FakeRuntimeRelease& release = {});
  void publish_mod_helper(const FakeHelperRelease& release = {});

  // The asset downloads the fake answered (on the download host), the
  // runtime's of one release tag.
  std::size_t runtime_downloads(const std::string& tag = "v0.7.2") const;
  std::size_t helper_downloads() const;
  std::size_t release_lookups() const;

  static std::string runtime_asset_url(const std::string& tag);

 private:
  FakeHttps& server_;
};

// Signed storage of the social backend on kelvo-test.supabase.co: GET
// /storage/v1/object/sign/btd6-mod-submissions/<name>?token=… answers the
// stored bytes, PUT /storage/v1/object/upload/sign/btd6-mod-submissions/<name>
// stores the body and answers `upload_status` (413 and the like for faults).
class FakeSignedStorage {
 public:
  static constexpr const char* kHost = "kelvo-test.supabase.co";
  explicit FakeSignedStorage(FakeHttps& server);

  // Stores `bytes` under `name` and answers its signed download address.
  std::string put_object(const std::string& name, const std::string& bytes);
  // The signed upload address of `name`.
  static std::string upload_url(const std::string& name);
  static std::string download_url(const std::string& name);

  void set_upload_status(int status);
  // Uploads received, in order.
  std::vector<RecordedRequest> uploads() const;

 struct State;

 private:
  FakeHttps& server_;
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::testing
