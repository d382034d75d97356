/*
 * Keeps, per folder key, a set of running repairs and a count of activities, both under one mutex.
 * Each registering call checks the opposite table and records itself within one lock, then returns
 * a guard that points back at the state. Destroying or overwriting the guard recomputes the key
 * from its folder and undoes that one registration. An exception while a table is being changed
 * marks the state broken, after which new registrations are refused and releases change nothing.
 */
#include "diagnostics/repair_guard.hpp"

#include <system_error>

namespace kelvo::diagnostics {

namespace {

constexpr const char* kUnavailable = "Repair state is unavailable.";

// Paths compare by components: normalise away ".", ".." and a trailing
// separator so "/a/b/" and "/a/./b" reach the entry of "/a/b".
std::string folder_key(const std::filesystem::path& folder) {
  // Normalising works on the text alone and resolves no links. "/a/./b/" becomes "/a/b/", and the
  // loop then drops the slash; it stops at length one so that the root "/" keeps a key.
  std::string key = folder.lexically_normal().generic_string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

// ---- guards ------------------------------------------------------------------

InstanceActivityGuard::InstanceActivityGuard(InstanceActivityGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), folder_(std::move(other.folder_)) {}

InstanceActivityGuard& InstanceActivityGuard::operator=(InstanceActivityGuard&& other) noexcept {
  if (this != &other) {
    // The old registration goes first, since the next lines overwrite the only record of it.
    release();
    state_ = std::exchange(other.state_, nullptr);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

InstanceActivityGuard::~InstanceActivityGuard() { release(); }

void InstanceActivityGuard::release() noexcept {
  if (state_ == nullptr) return;
  // Building the key allocates and may throw, which would end the process if it left this noexcept
  // method.
  try {
    state_->release_activity(folder_key(folder_));
  } catch (...) {
    // Releases never fail and never report.
  }
  // A null state marks the guard as spent, so a later release does nothing.
  state_ = nullptr;
}

RepairGuard::RepairGuard(RepairGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), folder_(std::move(other.folder_)) {}

RepairGuard& RepairGuard::operator=(RepairGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, nullptr);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

RepairGuard::~RepairGuard() { release(); }

void RepairGuard::release() noexcept {
  if (state_ == nullptr) return;
  try {
    state_->release_repair(folder_key(folder_));
  } catch (...) {
  }
  state_ = nullptr;
}

// ---- state -------------------------------------------------------------------

RepairState& RepairState::global() {
  // Leaked on purpose: guards may be released by threads still running at exit.
  static RepairState* state = new RepairState();
  return *state;
}

Result<InstanceActivityGuard> RepairState::ensure_no_repair_running(
    const std::filesystem::path& instance_dir) {
  std::error_code ec;
  // Resolves links and needs an existing folder, so two links to one folder share a key.
  std::filesystem::path canonical = std::filesystem::canonical(instance_dir, ec);
  if (ec) return fail("The instance folder is unavailable.");
  std::string key;
  // The key is built before the lock and before any change, so a failure here refuses this call
  // without breaking the state.
  try {
    key = folder_key(canonical);
  } catch (...) {
    return fail("The instance folder is unavailable.");
  }

  std::lock_guard lock(mutex_);
  if (broken_) return fail(kUnavailable);
  if (repairs_.contains(key)) return fail("Wait for the mod repair to finish before starting Minecraft.");
  try {
    // A new key starts at zero, so the first activity makes it 1 and a second one 2.
    ++activities_[key];
  } catch (...) {
    broken_ = true;
    return fail(kUnavailable);
  }
  // The guard moved into the result leaves a null state behind, so destroying the temporary does
  // not try to lock the mutex still held here.
  return InstanceActivityGuard(this, std::move(canonical));
}

Result<RepairGuard> RepairState::begin_instance_repair(const std::filesystem::path& instance_dir) {
  std::string key;
  try {
    key = folder_key(instance_dir);
  } catch (...) {
    return fail(kUnavailable);
  }

  std::lock_guard lock(mutex_);
  if (broken_) return fail(kUnavailable);
  if (auto it = activities_.find(key); it != activities_.end() && it->second != 0) {
    return fail("Close Minecraft and stop its host server before repairing mods.");
  }
  try {
    // A false `second` means the key was already in the set; nothing was changed, and the earlier
    // repair keeps its entry.
    if (!repairs_.insert(key).second) return fail("Another repair is already running for this modpack.");
  } catch (...) {
    broken_ = true;
    return fail(kUnavailable);
  }
  return RepairGuard(this, instance_dir);
}

void RepairState::release_activity(const std::string& key) noexcept {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  auto it = activities_.find(key);
  if (it == activities_.end()) return;
  // With two activities the first release leaves 1 and the folder stays in use; the second reaches
  // 0 and removes the entry.
  if (--it->second == 0) activities_.erase(it);
}

void RepairState::release_repair(const std::string& key) noexcept {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  repairs_.erase(key);
}

std::uint64_t RepairState::activity_count(const std::filesystem::path& folder) const {
  const std::string key = folder_key(folder);
  std::lock_guard lock(mutex_);
  auto it = activities_.find(key);
  return it == activities_.end() ? 0 : it->second;
}

bool RepairState::repair_running(const std::filesystem::path& folder) const {
  const std::string key = folder_key(folder);
  std::lock_guard lock(mutex_);
  return repairs_.contains(key);
}

void RepairState::break_for_testing() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

// ---- process-wide entries ------------------------------------------------------

Result<InstanceActivityGuard> ensure_no_repair_running(const std::filesystem::path& instance_dir) {
  return RepairState::global().ensure_no_repair_running(instance_dir);
}

Result<RepairGuard> begin_instance_repair(const std::filesystem::path& instance_dir) {
  return RepairState::global().begin_instance_repair(instance_dir);
}

}  // namespace kelvo::diagnostics
