#pragma once
// The records the catalogue commands answer the window with. Every key is
// always written, in the order declared here; an absent optional text is
// written as null. The install plan also feeds the mod repairs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kelvo::content {

// One search hit.
struct ContentProject {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::vector<std::string> categories;
  std::uint64_t downloads = 0;
  std::string provider;  // "Modrinth" or "CurseForge"
  std::vector<std::string> versions;
  std::optional<std::string> iconUrl;
  std::string projectUrl;
  bool operator==(const ContentProject&) const = default;
};

struct ContentSearchPage {
  std::vector<ContentProject> projects;
  std::uint64_t total = 0;
  bool operator==(const ContentSearchPage&) const = default;
};

struct ContentMedia {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool operator==(const ContentMedia&) const = default;
};

struct ContentProjectDetail {
  std::string body;
  std::string bodyFormat;  // "markdown" or "html"
  std::vector<ContentMedia> media;
  std::optional<std::string> license;
  std::optional<std::string> updated;
  std::string sourceUrl;
  bool operator==(const ContentProjectDetail&) const = default;
};

struct ContentRelease {
  std::string id;
  std::string displayName;
  std::string versionNumber;
  std::vector<std::string> gameVersions;
  std::vector<std::string> loaders;
  std::uint64_t dependencyCount = 0;
  std::string fileName;
  std::optional<std::string> downloadUrl;
  std::uint64_t fileSize = 0;
  bool operator==(const ContentRelease&) const = default;
};

struct ContentReleasePage {
  std::vector<ContentRelease> releases;
  std::uint64_t total = 0;
  bool operator==(const ContentReleasePage&) const = default;
};

// One file to install. `sha1` and `sha512` are the provider's digests of the
// file when it gives them (null otherwise); the download checks them.
struct ContentInstallFile {
  std::string projectId;
  std::string releaseId;
  std::string name;
  std::string versionNumber;
  std::string fileName;
  std::string downloadUrl;
  std::optional<std::string> iconUrl;
  bool isDependency = false;
  std::optional<std::string> sha1;
  std::optional<std::string> sha512;
  bool operator==(const ContentInstallFile&) const = default;
};

struct ContentInstallPlan {
  std::vector<ContentInstallFile> files;
  std::uint64_t dependencyCount = 0;
  bool operator==(const ContentInstallPlan&) const = default;
};

json::Json write_content_project(const ContentProject& p);
json::Json write_content_search_page(const ContentSearchPage& p);
json::Json write_content_media(const ContentMedia& m);
json::Json write_content_project_detail(const ContentProjectDetail& d);
json::Json write_content_release(const ContentRelease& r);
json::Json write_content_release_page(const ContentReleasePage& p);
json::Json write_content_install_file(const ContentInstallFile& f);
json::Json write_content_install_plan(const ContentInstallPlan& p);

}  // namespace kelvo::content
