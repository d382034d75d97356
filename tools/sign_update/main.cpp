// kelvo-sign-update: writes the signed update manifest kelvo-update.json of
// one release. The Ed25519 private key is read from the PEM file named by
// --key (never from the command line or the environment), the installer's
// SHA-256 is computed here, and the manifest is verified with the key's
// public half before it is written.
//
//   kelvo-sign-update --key FILE --installer FILE --version V --url URL
//                     [--name TEXT] [--description TEXT] [--published-at TEXT]
//                     [--repository OWNER/NAME] --output FILE
//   kelvo-sign-update --key FILE --public-key     prints the public half (Base64)

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "self_update/manifest.hpp"
#include "self_update/signing.hpp"

namespace {

using namespace kelvo;

int usage(const char* problem) {
  std::fprintf(stderr,
               "kelvo-sign-update: %s\n"
               "usage: kelvo-sign-update --key FILE --installer FILE --version V --url URL [--name TEXT]\n"
               "                         [--description TEXT] [--published-at TEXT] [--repository OWNER/NAME]\n"
               "                         --output FILE\n"
               "       kelvo-sign-update --key FILE --public-key\n",
               problem);
  return 2;
}

std::string now_utc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  bool print_public = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--public-key") {
      print_public = true;
      continue;
    }
    if (!a.starts_with("--") || i + 1 >= argc) return usage(("unexpected argument " + std::string(a)).c_str());
    opts[std::string(a.substr(2))] = argv[++i];
  }
  if (!opts.contains("key")) return usage("--key is required");
  auto key = self_update::read_signing_key(opts["key"]);
  if (!key.has_value()) {
    std::fprintf(stderr, "kelvo-sign-update: %s\n", key.error().message.c_str());
    return 1;
  }
  if (print_public) {
    std::printf("%s\n", key->public_key_base64().c_str());
    return 0;
  }
  for (const char* required : {"installer", "version", "url", "output"})
    if (!opts.contains(required)) return usage(("--" + std::string(required) + " is required").c_str());

  auto digest = hash::file_hex_digest(hash::Algorithm::sha256, opts["installer"]);
  if (!digest.has_value()) {
    std::fprintf(stderr, "kelvo-sign-update: %s\n", digest.error().message.c_str());
    return 1;
  }
  self_update::LauncherUpdateManifest m;
  m.version = opts["version"];
  m.name = opts.contains("name") ? opts["name"] : "Kelvo Launcher " + m.version;
  m.description = opts["description"];
  m.publishedAt = opts.contains("published-at") ? opts["published-at"] : now_utc();
  m.url = opts["url"];
  m.sha256 = *digest;
  if (auto s = self_update::sign_manifest(m, *key); !s.has_value()) {
    std::fprintf(stderr, "kelvo-sign-update: %s\n", s.error().message.c_str());
    return 1;
  }

  // The same checks the launcher makes, against this key and repository.
  self_update::UpdateSettings settings;
  const std::string repository = opts.contains("repository") ? opts["repository"] : "kelvo-launcher/kelvo-launcher";
  const auto slash = repository.find('/');
  if (slash == std::string::npos) return usage("--repository must be OWNER/NAME");
  settings.owner = repository.substr(0, slash);
  settings.repository = repository.substr(slash + 1);
  settings.public_key_base64 = key->public_key_base64();
  settings.web_host = "github.com";
  if (auto v = self_update::verify_update_manifest(m, settings); !v.has_value()) {
    std::fprintf(stderr, "kelvo-sign-update: the manifest would be refused: %s\n", v.error().message.c_str());
    return 1;
  }
  const std::string text = json::to_compact(self_update::write_manifest(m)) + "\n";
  if (auto w = fs::write_atomic(opts["output"], text); !w.has_value()) {
    std::fprintf(stderr, "kelvo-sign-update: %s\n", w.error().message.c_str());
    return 1;
  }
  return 0;
}
