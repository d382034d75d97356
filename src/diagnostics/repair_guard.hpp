#pragma once
// The repair state: which instance folders have a repair or modpack update in
// progress, and how many other activities (a running game, a hosted server,
// an export, a deployment) use each folder. A repair and an activity never
// overlap on one folder, nor do two repairs; activities overlap freely.
//
// Both operations hand back a guard; destroying the guard releases what the
// operation registered, so a holder that returns early or unwinds leaves the
// folder idle again. Guards are movable (a launch hands its guard to the task
// that watches the game) and may be destroyed on any thread.
//
// Nothing is saved: every run starts with all folders idle.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/error.hpp"

namespace kelvo::diagnostics {

class RepairState;

// One registered activity on an instance folder (a lease). Not copyable.
class InstanceActivityGuard {
 public:
  InstanceActivityGuard(InstanceActivityGuard&& other) noexcept;
  InstanceActivityGuard& operator=(InstanceActivityGuard&& other) noexcept;
  InstanceActivityGuard(const InstanceActivityGuard&) = delete;
  InstanceActivityGuard& operator=(const InstanceActivityGuard&) = delete;
  ~InstanceActivityGuard();  // release_instance_activity

  // The canonical folder this activity is registered on.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend class RepairState;
  InstanceActivityGuard(RepairState* state, std::filesystem::path folder)
      : state_(state), folder_(std::move(folder)) {}
  void release() noexcept;
  RepairState* state_ = nullptr;
  std::filesystem::path folder_;
};

// One repair or update in progress on an instance folder. Not copyable.
class RepairGuard {
 public:
  RepairGuard(RepairGuard&& other) noexcept;
  RepairGuard& operator=(RepairGuard&& other) noexcept;
  RepairGuard(const RepairGuard&) = delete;
  RepairGuard& operator=(const RepairGuard&) = delete;
  ~RepairGuard();  // release_instance_repair

  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend class RepairState;
  RepairGuard(RepairState* state, std::filesystem::path folder)
      : state_(state), folder_(std::move(folder)) {}
  void release() noexcept;
  RepairState* state_ = nullptr;
  std::filesystem::path folder_;
};

// The process-wide record (`global()`), or a private one for tests. Folders
// are keyed as paths compared component by component: a trailing separator
// or a "." component makes no different key.
class RepairState {
 public:
  RepairState() = default;
  RepairState(const RepairState&) = delete;
  RepairState& operator=(const RepairState&) = delete;

  // The one state of the process; created on first use, never destroyed.
  static RepairState& global();

  // Canonicalises `instance_dir` ("The instance folder is unavailable."),
  // refuses while a repair runs there ("Wait for the mod repair to finish
  // before starting Minecraft.") and otherwise registers one activity.
  Result<InstanceActivityGuard> ensure_no_repair_running(const std::filesystem::path& instance_dir);

  // Marks `instance_dir` (used as given: callers pass the canonical folder)
  // as being repaired; refuses while any activity uses it ("Close Minecraft
  // and stop its host server before repairing mods.") or another repair runs
  // ("Another repair is already running for this modpack.").
  Result<RepairGuard> begin_instance_repair(const std::filesystem::path& instance_dir);

  // For tests and diagnostics.
  std::uint64_t activity_count(const std::filesystem::path& folder) const;
  bool repair_running(const std::filesystem::path& folder) const;
  // Marks the lock broken, as a holder that failed mid-change would.
  void break_for_testing();

 private:
  friend class InstanceActivityGuard;
  friend class RepairGuard;
  void release_activity(const std::string& key) noexcept;
  void release_repair(const std::string& key) noexcept;

  mutable std::mutex mutex_;
  bool broken_ = false;  // set when a holder failed while changing the state
  std::set<std::string> repairs_;
  std::map<std::string, std::uint64_t> activities_;
};

// The same two operations on the process-wide state. Callers return the
// error text unchanged as their own failure.
Result<InstanceActivityGuard> ensure_no_repair_running(const std::filesystem::path& instance_dir);
Result<RepairGuard> begin_instance_repair(const std::filesystem::path& instance_dir);

}  // namespace kelvo::diagnostics
