/*
 * Turns an instance's metadata document into JSON text and back, edits its entries by key, and
 * runs load, change and save as one locked step. A change enters through
 * `update_content_metadata`, which takes the lock, loads the document, passes it to the callback
 * and saves it when the callback asks for that; `record_installed_content` is built on this path.
 * Reading is strict, but the loader turns a refused document into an empty one. The lock state of
 * a folder is shared by its holders in this process through one map.
 */
#include "instances/content_metadata.hpp"

#include <cerrno>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "instances/file_names.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

// Generous for a file of a few hundred entries; a larger one is not ours.
constexpr std::uint64_t kMaxMetadataBytes = 16u * 1024u * 1024u;

// Reading stops at the first field that fails, and its error is the answer, so no half-filled
// entry comes out. A missing `hidden` keeps the struct's own default, false.
Result<InstalledContentMetadata> read_entry(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(auto rec, value.as_record());
  InstalledContentMetadata e;
  KELVO_ASSIGN_OR_RETURN(e.section, rec.req_string("section"));
  KELVO_ASSIGN_OR_RETURN(e.fileName, rec.req_string("fileName"));
  KELVO_ASSIGN_OR_RETURN(e.name, rec.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(e.version, rec.req_string("version"));
  KELVO_ASSIGN_OR_RETURN(e.source, rec.req_string("source"));
  KELVO_ASSIGN_OR_RETURN(e.projectId, rec.req_string("projectId"));
  KELVO_ASSIGN_OR_RETURN(e.releaseId, rec.req_string("releaseId"));
  KELVO_ASSIGN_OR_RETURN(e.iconUrl, rec.opt_string("iconUrl"));
  // Only `iconUrl` may be null; a null `hidden` refuses the document.
  KELVO_ASSIGN_OR_RETURN(e.hidden, rec.bool_or("hidden", e.hidden));
  return e;
}

json::Json entry_json(const InstalledContentMetadata& e) {
  json::Json j = json::Json::object();
  j["section"] = e.section;
  j["fileName"] = e.fileName;
  j["name"] = e.name;
  j["version"] = e.version;
  j["source"] = e.source;
  j["projectId"] = e.projectId;
  j["releaseId"] = e.releaseId;
  j["iconUrl"] = json::text_or_null(e.iconUrl);
  j["hidden"] = e.hidden;
  return j;
}

// File names on Linux are arbitrary bytes while JSON text must be UTF-8, so each string is tested
// before it is written. An absent icon passes.
bool entry_is_utf8(const InstalledContentMetadata& e) {
  for (const std::string* s : {&e.section, &e.fileName, &e.name, &e.version, &e.source,
                               &e.projectId, &e.releaseId})
    if (!text::is_valid_utf8(*s)) return false;
  return !e.iconUrl || text::is_valid_utf8(*e.iconUrl);
}

stdfs::path canonical_key(const stdfs::path& instance_dir) {
  std::error_code ec;
  // Resolves links and `..` for the part of the path that exists, so two spellings of one folder
  // get the same key and therefore the same lock. The fallback below is mostly lexical: `a/../b`
  // becomes `b`, but links stay unresolved.
  auto key = stdfs::weakly_canonical(instance_dir, ec);
  if (ec) key = stdfs::absolute(instance_dir, ec).lexically_normal();
  return key;
}

}  // namespace

// The state of one instance's lock in this process: the re-entrant mutex, how
// deep its holder is, and the descriptor holding the advisory lock while the
// outermost holder lives. `depth` and `fd` are touched only with the mutex
// held.
struct ContentMetadataLock::Shared {
  // Recursive, because a thread that already holds the lock may call `update_content_metadata`,
  // which locks again.
  std::recursive_mutex mutex;
  stdfs::path lock_file;
  int depth = 0;
  int fd = -1;
};

namespace {

// One entry per canonical instance folder, for the whole run. The number of
// instances touched in one run is small, so entries are never dropped.
std::shared_ptr<ContentMetadataLock::Shared> instance_lock(const stdfs::path& instance_dir) {
  // Guards the map only. It is released on return, before the caller waits for the instance's own
  // mutex, so a long hold on one instance does not stall the others.
  static std::mutex map_mutex;
  static std::map<stdfs::path, std::shared_ptr<ContentMetadataLock::Shared>> locks;
  auto key = canonical_key(instance_dir);
  std::lock_guard lock(map_mutex);
  auto& slot = locks[key];
  // `operator[]` leaves a null pointer under a new key; the first caller fills it while
  // `map_mutex` is held, so two threads cannot create separate locks for one folder.
  if (!slot) {
    slot = std::make_shared<ContentMetadataLock::Shared>();
    slot->lock_file = content_metadata_lock_file(key);
  }
  return slot;
}

// Opens (creating) the lock file and waits for its exclusive lock; -1 when
// the file cannot be made.
int take_file_lock(const stdfs::path& lock_file) {
  // The error is not looked at: without the folder, the open below fails and gives -1.
  std::error_code ec;
  stdfs::create_directories(lock_file.parent_path(), ec);
  // O_CLOEXEC matters for the lock itself: a started program that inherited the descriptor would
  // keep the advisory lock alive after it is closed here. O_NOFOLLOW refuses a link in the place
  // of the lock file.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // Blocks with no time limit until the other holder lets go; a signal only restarts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<ContentMetadataDocument> read_content_metadata(std::string_view text) {
  KELVO_ASSIGN_OR_RETURN(auto doc, json::parse(text, {.max_bytes = kMaxMetadataBytes}));
  KELVO_ASSIGN_OR_RETURN(auto rec, doc.root().as_record());
  ContentMetadataDocument out;
  // Present means typed: a null `version` or `items` refuses the document.
  KELVO_ASSIGN_OR_RETURN(out.version, rec.u8_or("version", 1));
  KELVO_ASSIGN_OR_RETURN(auto items, rec.array_or("items", {}));
  KELVO_ASSIGN_OR_RETURN(out.items, json::read_each<InstalledContentMetadata>(items, read_entry));
  return out;
}

Result<std::string> write_content_metadata(const ContentMetadataDocument& document) {
  json::Json items = json::Json::array();
  for (const auto& e : document.items) {
    // One bad entry fails the whole document, so no entry is dropped silently.
    if (!entry_is_utf8(e)) return fail("The installed content metadata could not be prepared.");
    items.push_back(entry_json(e));
  }
  json::Json j = json::Json::object();
  j["version"] = document.version;
  j["items"] = std::move(items);
  std::string text = json::to_pretty(j);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// In "mods", "a.jar" and "a.jar.disabled.disabled" are the same file, while "A.jar" is another
// one. Turning a file off or on therefore does not lose its entry.
bool same_content_key(std::string_view section_a, std::string_view file_a,
                      std::string_view section_b, std::string_view file_b) {
  return section_a == section_b &&
         strip_all_disabled_suffixes(file_a) == strip_all_disabled_suffixes(file_b);
}

std::size_t remove_content_by_key(ContentMetadataDocument& document, std::string_view section,
                                  std::string_view file_name) {
  return std::erase_if(document.items, [&](const InstalledContentMetadata& e) {
    return same_content_key(e.section, e.fileName, section, file_name);
  });
}

void keep_only_client_mod_entries(std::vector<InstalledContentMetadata>& items) {
  std::erase_if(items, [](const InstalledContentMetadata& e) {
    return e.section == "mods" && e.projectId != "kelvo-client";
  });
}

// Every failure ends in the same empty document, so a caller cannot tell a missing file from a
// malformed one.
ContentMetadataDocument load_content_metadata(const stdfs::path& instance_dir) {
  auto text = fs::read_capped(instance_dir / kContentMetadataFile, kMaxMetadataBytes);
  if (!text.has_value()) return {};
  auto doc = read_content_metadata(*text);
  if (!doc.has_value()) return {};
  return std::move(*doc);
}

Status save_content_metadata(const stdfs::path& instance_dir,
                             const ContentMetadataDocument& document) {
  // Encoding comes before any disk access, so a document that cannot be encoded leaves the
  // existing file as it was.
  KELVO_ASSIGN_OR_RETURN(auto text, write_content_metadata(document));
  auto target = instance_dir / kContentMetadataFile;
  if (!fs::write_atomic(target, text).has_value()) {
    // The temporary was written but could not take the name.
    std::error_code ec;
    // Looks at the name itself without following a link, so a link to a folder does not count as a
    // folder here.
    if (stdfs::is_directory(stdfs::symlink_status(target, ec)))
      return fail("The installed content metadata could not be finalized.");
    return fail("The installed content metadata could not be saved.");
  }
  return ok();
}

stdfs::path content_metadata_lock_file(const stdfs::path& instance_dir) {
  // The suffix is appended to the full folder name and does not replace an extension: an instance
  // "pack-1.20" gives "pack-1.20.lock", where replacing would give "pack-1.lock" and could make
  // two instances share a file.
  const auto instances = instance_dir.parent_path();
  return instances.parent_path() / "locks" / instances.filename() /
         (instance_dir.filename().string() + ".lock");
}

ContentMetadataLock::ContentMetadataLock(const stdfs::path& instance_dir)
    : shared_(instance_lock(instance_dir)) {
  shared_->mutex.lock();
  // Only the outermost holder takes the file lock. A flock belongs to one open of the file, so a
  // nested second open would wait for the first one forever. With two nested holders the depth
  // goes 0, 1, 2 and the file is opened once.
  if (shared_->depth++ == 0) shared_->fd = take_file_lock(shared_->lock_file);
}

ContentMetadataLock::~ContentMetadataLock() {
  // The descriptor goes before the mutex, so the next thread finds depth 0 and `fd` -1 and takes
  // the file lock itself. When no file lock was obtained there is nothing to close.
  if (--shared_->depth == 0 && shared_->fd >= 0) {
    // Closing the descriptor releases the advisory lock.
    ::close(shared_->fd);
    shared_->fd = -1;
  }
  shared_->mutex.unlock();
}

Status update_content_metadata(const stdfs::path& instance_dir,
                               const std::function<bool(ContentMetadataDocument&)>& change) {
  ContentMetadataLock lock(instance_dir);
  auto document = load_content_metadata(instance_dir);
  // When `change` answers false its edits are discarded with the local document and the file is
  // not written.
  if (!change(document)) return ok();
  return save_content_metadata(instance_dir, document);
}

Status record_installed_content(const stdfs::path& instance_dir,
                                const std::vector<InstalledContentMetadata>& entries) {
  if (entries.empty()) return ok();
  return update_content_metadata(instance_dir, [&](ContentMetadataDocument& document) {
    document.version = 1;
    for (const auto& e : entries) {
      // Removing before each append also settles duplicates within `entries`: "a.jar" followed by
      // "a.jar.disabled" in one section leaves only the second.
      remove_content_by_key(document, e.section, e.fileName);
      document.items.push_back(e);
    }
    return true;
  });
}

}  // namespace kelvo::instances
