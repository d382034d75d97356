#pragma once
// Carrying the shared Minecraft preferences into an instance before a launch
// and the player's changes back after a normal exit. Neither direction ever
// fails a launch: trouble comes back as one warning sentence, which the
// launch sends as "minecraft-settings-warning", and the game starts with its
// own settings.
//
// One process-wide lock serialises every apply and capture, so the
// preferences file and the `options.txt` files are never read and written by
// two of them at once. A process-wide set of running instances (its own lock,
// always taken after the first) keeps one instance from being synchronised
// twice at once; a `SharedSettingsSession` holds its instance in that set
// until it ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "instances/shared_preferences.hpp"

namespace kelvo::instances {

inline constexpr std::string_view kSettingsBackupsFolder = ".kelvo-settings-backups";
inline constexpr std::string_view kOptionsFile = "options.txt";

// What one synchronised launch hands from apply to capture. Move-only; when
// it is destroyed, captured or not, its instance is free again.
class SharedSettingsSession {
 public:
  SharedSettingsSession(SharedSettingsSession&& other) noexcept;
  SharedSettingsSession& operator=(SharedSettingsSession&& other) noexcept;
  SharedSettingsSession(const SharedSettingsSession&) = delete;
  SharedSettingsSession& operator=(const SharedSettingsSession&) = delete;
  ~SharedSettingsSession();

  const std::filesystem::path& launcher_data() const { return launcher_data_; }
  const std::filesystem::path& instance_dir() const { return instance_dir_; }
  // The shared values of the `options.txt` written (or kept) at launch.
  const SharedValues& applied_values() const { return applied_; }

 private:
  SharedSettingsSession(std::filesystem::path launcher_data, std::filesystem::path instance_dir,
                        SharedValues applied);
  friend struct SessionAccess;
  friend void release_running_instance(SharedSettingsSession& session);
  std::filesystem::path launcher_data_;
  std::filesystem::path instance_dir_;
  SharedValues applied_;
  bool live_ = false;
};

// A warning for the window.
struct SettingsWarning {
  std::string sentence;
};

// Nothing (no synchronisation), a warning, or a session for the monitor.
using ApplyOutcome = std::variant<std::monostate, SettingsWarning, SharedSettingsSession>;

// Which game versions take part: nullopt when none ("1", "0.30", "25.4",
// snapshots and pre-releases), true for key names (1.13 and later, 26 and
// later), false for legacy key codes (1.0 to 1.12.x).
std::optional<bool> settings_sync_uses_key_names(std::string_view game_version);

// The new `options.txt`: shared lines replace the first line of their key,
// the rest stays, missing keys are appended in key order; LF endings.
std::string merge_shared_values(std::string_view option_text, const SharedValues& values,
                                bool uses_key_names);

// Writes the shared values into the instance's `options.txt` (backing up a
// non-empty old file first) and answers the session; seeds the preferences
// from the instance on the very first synchronised launch.
ApplyOutcome apply_shared_settings(const std::filesystem::path& launcher_data,
                                   const std::filesystem::path& instance_dir,
                                   std::string_view game_version, bool sync_wanted);

// Takes the values the player changed back into the preferences; a value the
// player left alone is not written back, so a newer one captured from another
// instance survives. The session ends either way; a failure is the warning.
Status capture_shared_settings(SharedSettingsSession session);

// Frees the session's instance for the next synchronisation (also done when a
// session is destroyed).
void release_running_instance(SharedSettingsSession& session);

}  // namespace kelvo::instances
