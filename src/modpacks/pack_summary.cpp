/*
 * Turns the summary of a pack install into its JSON answer and into the instance record saved in a
 * folder; only the JSON carries the file count.
 */
#include "modpacks/pack_summary.hpp"

#include "instances/instance_record.hpp"

namespace kelvo::modpacks {

json::Json to_json(const InstalledModpackSummary& summary) {
  json::Json out = json::Json::object();
  out["name"] = summary.name;
  out["version"] = summary.version;
  out["gameVersion"] = summary.gameVersion;
  out["loader"] = summary.loader;
  out["loaderVersion"] = json::text_or_null(summary.loaderVersion);
  out["installedFiles"] = summary.installedFiles;
  return out;
}

Status write_pack_instance_record(const std::filesystem::path& folder, const InstalledModpackSummary& summary,
                                  std::string_view label) {
  // The record is filled by position, so these values must follow the order of InstanceRecord's
  // fields; swapped strings could still compile.
  return instances::write_instance_record(
      folder, instances::InstanceRecord{summary.name, summary.version, summary.gameVersion, summary.loader,
                                        summary.loaderVersion, std::string(label)});
}

}  // namespace kelvo::modpacks
