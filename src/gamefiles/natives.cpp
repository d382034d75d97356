#include "gamefiles/natives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "gamefiles/game_download.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNotExtracted = "A Minecraft native library could not be extracted.";
constexpr std::string_view kFolderFailed = "The native library folder could not be created.";

Error not_extracted(const stdfs::path& archive, std::string_view why) {
  Error e{std::string(kNotExtracted)};
  e.add_context(fmt::format("{}: {}", archive.string(), why));
  return e;
}

std::string unavailable_sentence(const platform::HostDescriptor& host) {
  return fmt::format("{} archive support could not extract Minecraft natives.", host.name);
}

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_message(archive* a) {
  const char* m = archive_error_string(a);
  return m ? m : "unknown archive error";
}

Status copy_data(archive* in, archive* out, const stdfs::path& archive_path) {
  const void* buffer = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int r = archive_read_data_block(in, &buffer, &size, &offset);
    if (r == ARCHIVE_EOF) return ok();
    if (r < ARCHIVE_WARN) return fail(not_extracted(archive_path, archive_message(in)));
    if (archive_write_data_block(out, buffer, size, offset) < ARCHIVE_WARN) {
      return fail(not_extracted(archive_path, archive_message(out)));
    }
  }
}

void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// Puts `staging` in the place of `target`; the previous content of `target`
// ends up at `staging` (or is already gone). A running game sees either the
// old or the new folder, never a half-filled one.
Status swap_into_place(const stdfs::path& staging, const stdfs::path& target) {
  std::error_code ec;
  const bool exists = stdfs::exists(stdfs::symlink_status(target, ec));
  if (!exists) {
    stdfs::rename(staging, target, ec);
    if (ec) return fail(std::string(kFolderFailed));
    return ok();
  }
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    return ok();
  }
#endif
  // Filesystems without an atomic exchange: move the old folder aside first.
  const stdfs::path aside = fs::unique_sibling(target, "old");
  stdfs::rename(target, aside, ec);
  if (ec) return fail(std::string(kFolderFailed));
  stdfs::rename(staging, target, ec);
  if (ec) {
    std::error_code back;
    stdfs::rename(aside, target, back);
    return fail(std::string(kFolderFailed));
  }
  stdfs::rename(aside, staging, ec);
  if (ec) remove_quietly(aside);
  return ok();
}

}  // namespace

Status extract_native_archive(const stdfs::path& archive_path, const stdfs::path& folder,
                              const platform::HostDescriptor& host) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return fail(unavailable_sentence(host));

  // libarchive's link check looks at every component of the joined name,
  // the folder's own included; a folder reached through a linked parent
  // (a linked home, say) is therefore resolved first.
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(folder, ec);
  if (ec || !stdfs::is_directory(root, ec)) return fail(not_extracted(archive_path, "no folder"));

  archive_read_support_format_all(in.get());
  archive_read_support_filter_all(in.get());
  // Entry names are joined to an absolute folder below, so the
  // no-absolute-paths flag of libarchive cannot be used; the same rule is
  // applied to each name before it is joined.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_TIME);

  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(not_extracted(archive_path, archive_message(in.get())));
  }
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(not_extracted(archive_path, archive_message(in.get())));

    const auto type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr) {
      continue;  // natives are plain files; links could point anywhere
    }
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) return fail(not_extracted(archive_path, "entry without a name"));
    auto relative = sanitize_game_relative_path(name);
    if (!relative.has_value()) {
      return fail(not_extracted(archive_path, fmt::format("unsafe entry {}", name)));
    }
    const stdfs::path destination = (root / stdfs::path(*relative)).lexically_normal();
    archive_entry_set_pathname(entry, destination.c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return fail(not_extracted(archive_path, archive_message(out.get())));
    }
    if (type == AE_IFREG) KELVO_TRY(copy_data(in.get(), out.get(), archive_path));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return fail(not_extracted(archive_path, archive_message(out.get())));
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return fail(not_extracted(archive_path, archive_message(out.get())));
  }
  return ok();
}

void prepare_native_extraction() { archive_read_free(archive_read_new()); }

NativesLock::NativesLock(stdfs::path folder, KeyedLock held) : folder_(std::move(folder)), held_(std::move(held)) {}

NativesLock NativesLock::acquire(const stdfs::path& natives_dir) {
  static KeyedMutexes folders;
  std::error_code ec;
  // One folder reached by two spellings (a linked parent, "a/./b") is one lock.
  stdfs::path key = stdfs::weakly_canonical(stdfs::absolute(natives_dir, ec), ec);
  if (ec) key = natives_dir.lexically_normal();
  KeyedLock held = folders.lock(key.native());
  return NativesLock(std::move(key), std::move(held));
}

Status refill_natives_folder(const NativesLock& lock, std::span<const stdfs::path> archives,
                             const platform::HostDescriptor& host) {
  const stdfs::path& target = lock.folder();
  std::error_code ec;
  stdfs::create_directories(target.parent_path(), ec);
  if (ec) return fail(std::string(kFolderFailed));

  // Staging and old folders of a refill that was killed go first; the new
  // staging folder is held while this refill lives, so a refill in another
  // process never takes it.
  fs::remove_stale_temporaries(target);
  const stdfs::path staging = fs::unique_sibling(target, "staging");
  if (!stdfs::create_directory(staging, ec) || ec) return fail(std::string(kFolderFailed));
  fs::UniqueFd held(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid() || !fs::hold_temporary(held.get()).has_value()) {
    remove_quietly(staging);
    return fail(std::string(kFolderFailed));
  }

  for (const auto& archive_path : archives) {
    auto extracted = extract_native_archive(archive_path, staging, host);
    if (!extracted.has_value()) {
      remove_quietly(staging);
      return extracted;
    }
  }
  auto swapped = swap_into_place(staging, target);
  // After the exchange `staging` holds the previous folder.
  remove_quietly(staging);
  return swapped;
}

}  // namespace kelvo::gamefiles
