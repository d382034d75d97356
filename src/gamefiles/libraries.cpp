/*
 * Turns a library entry of a version document into a download job in two steps. First an artifact
 * is picked, either the main jar or the native archive of a platform; then plan_library_download
 * gives it a place below a root folder. A bad coordinate or a refused path is a failure, while a
 * library without a matching native archive just gives nothing.
 */
#include "gamefiles/libraries.hpp"

#include <vector>

#include "core/endpoints.hpp"
#include "core/text.hpp"

namespace kelvo::gamefiles {
namespace {

constexpr std::string_view kInvalidCoordinate = "A library uses an invalid Maven coordinate.";

}  // namespace

Result<DownloadArtifact> library_artifact(const Library& library,
                                          std::string_view default_repository) {
  // A given artifact wins before `name` is looked at, so a malformed coordinate matters only when
  // the path must be derived.
  if (library.downloads && library.downloads->artifact) return *library.downloads->artifact;

  const std::string_view name = library.name;
  const auto at = name.find('@');
  // Without '@', `at` is npos and substr keeps the whole name.
  const std::string_view coordinate = name.substr(0, at);
  std::string_view extension = "jar";
  if (at != std::string_view::npos) {
    extension = name.substr(at + 1);
    // A second '@' ends the extension: "a:b:1@zip@x" gives "zip".
    extension = extension.substr(0, extension.find('@'));
  }

  const auto parts = text::split(coordinate, ":");
  if (parts.size() != 3 && parts.size() != 4) return fail(std::string(kInvalidCoordinate));
  // Each part becomes a folder or file name, so a separator inside one would shift the layout and
  // an empty one would leave a gap.
  for (auto part : parts) {
    if (part.empty() || part.find('/') != std::string_view::npos ||
        part.find('\\') != std::string_view::npos) {
      return fail(std::string(kInvalidCoordinate));
    }
  }
  // Only dots in the group become folders: "org.ow2.asm:asm:9.6" gives
  // "org/ow2/asm/asm/9.6/asm-9.6.jar".
  std::string group(parts[0]);
  for (char& c : group) {
    if (c == '.') c = '/';
  }
  std::string file = std::string(parts[1]) + "-" + std::string(parts[2]);
  if (parts.size() == 4) file += "-" + std::string(parts[3]);
  file += ".";
  file += extension;
  const std::string relative =
      group + "/" + std::string(parts[1]) + "/" + std::string(parts[2]) + "/" + file;

  std::string root = library.url ? *library.url : std::string(default_repository);
  while (!root.empty() && root.back() == '/') root.pop_back();

  DownloadArtifact artifact;
  artifact.url = root + "/" + relative;
  artifact.path = relative;
  return artifact;
}

Result<DownloadArtifact> library_artifact(const Library& library) {
  return library_artifact(library, endpoints::current().libraries_base);
}

std::optional<DownloadArtifact> native_artifact(const Library& library,
                                                const RulePlatform& platform) {
  auto it = library.natives.find(platform.natives_key);
  if (it == library.natives.end()) return std::nullopt;
  // With the placeholder value "64", "natives-windows-${arch}" becomes "natives-windows-64".
  const std::string classifier =
      text::replace_all(it->second, "${arch}", platform.arch_placeholder_value);
  if (!library.downloads) return std::nullopt;
  auto found = library.downloads->classifiers.find(classifier);
  if (found == library.downloads->classifiers.end()) return std::nullopt;
  return found->second;
}

Result<GameFileDownload> plan_library_download(const DownloadArtifact& artifact,
                                               const std::filesystem::path& root) {
  std::string relative_text;
  if (artifact.path) {
    relative_text = *artifact.path;
  } else {
    const auto slash = artifact.url.rfind('/');
    relative_text = slash == std::string::npos ? artifact.url : artifact.url.substr(slash + 1);
  }
  KELVO_ASSIGN_OR_RETURN(auto relative, sanitize_game_relative_path(relative_text));
  GameFileDownload job;
  job.url = artifact.url;
  // The join takes the sanitized text, because an absolute right-hand path would replace `root`
  // altogether.
  job.path = root / std::filesystem::path(relative);
  job.sha1 = artifact.sha1;
  job.size = artifact.size;
  job.root = root;
  return job;
}

}  // namespace kelvo::gamefiles
