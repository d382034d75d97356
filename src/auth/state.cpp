/*
 * Keeps the sign-in settings, the HTTP client and the browser sign-ins in progress. A sign-in
 * enters through add_pending, is taken by one completion with claim_pending and leaves through
 * release_pending, or earlier through a cancel. The map and the claimed flags are touched under
 * pending_mutex_, while listeners are cancelled after it is released.
 */
#include "auth/state.hpp"

#include <algorithm>

#include "auth/callback.hpp"
#include "auth/token_store.hpp"
#include "core/launcher_settings.hpp"

namespace kelvo::auth {

AuthState::AuthState(AuthSettings settings, http::Client client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

AuthState::~AuthState() { cancel_all_pending(); }

std::filesystem::path AuthState::store_path() const {
  if (settings_.data_folder.empty()) return {};
  return settings_.data_folder / kAccountStoreFileName;
}

std::filesystem::path AuthState::skins_folder() const {
  if (settings_.data_folder.empty()) return {};
  return settings_.data_folder / kSkinsFolderName;
}

void AuthState::add_pending(std::shared_ptr<PendingLogin> login) {
  std::map<std::string, std::shared_ptr<PendingLogin>, std::less<>> replaced;
  {
    std::lock_guard lock(pending_mutex_);
    // Swapping empties the map in one step and keeps the old sign-ins alive until their listeners
    // are cancelled below, outside the lock.
    replaced.swap(pending_);
    // emplace takes both arguments by reference, so the id is copied into the key before the
    // pointer is moved. login must not be null.
    pending_.emplace(login->request_id, std::move(login));
  }
  for (auto& [id, old] : replaced)
    if (old->listener) old->listener->cancel();
}

std::shared_ptr<PendingLogin> AuthState::claim_pending(std::string_view request_id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(request_id);
  if (it == pending_.end() || it->second->claimed) return nullptr;
  // Nothing here resets the flag, so a second claim of the same id gets null until the entry is
  // gone. The returned pointer shares ownership and stays valid if a cancel drops the entry
  // meanwhile.
  it->second->claimed = true;
  return it->second;
}

bool AuthState::is_being_completed(std::string_view request_id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(request_id);
  return it != pending_.end() && it->second->claimed;
}

std::shared_ptr<PendingLogin> AuthState::release_pending(std::string_view request_id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return nullptr;
  // Moved out first, because erase destroys the map's own pointer.
  auto out = std::move(it->second);
  pending_.erase(it);
  return out;
}

void AuthState::cancel_all_pending() {
  std::map<std::string, std::shared_ptr<PendingLogin>, std::less<>> gone;
  {
    std::lock_guard lock(pending_mutex_);
    gone.swap(pending_);
  }
  for (auto& [id, old] : gone)
    if (old->listener) old->listener->cancel();
}

bool is_client_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::string> configured_client_id(const std::filesystem::path& data_folder) {
  auto text = settings::configured_text("VITE_MICROSOFT_CLIENT_ID", data_folder, "microsoftClientId");
  if (!text.has_value() || !is_client_id(*text)) return std::nullopt;
  return text;
}

std::shared_ptr<AuthState> make_auth_state(AppHandle& handle) {
  AuthSettings settings;
  if (auto folder = handle.resolve_launcher_data_folder(); folder.has_value())
    settings.data_folder = *folder;
  // Must follow the folder lookup, since the settings file is sought there. Without a folder the
  // path is empty and the lookup still runs.
  settings.microsoft_client_id = configured_client_id(settings.data_folder);
  return std::make_shared<AuthState>(std::move(settings));
}

}  // namespace kelvo::auth
