// The social backend client of the window: what every social page builds on.
export {
  NOT_CONFIGURED_MESSAGE,
  SIGN_IN_REQUIRED_MESSAGE,
  ensureSocialSession,
  getSocialClient,
  loadSocialProfiles,
  requireSignedInSession,
  resetSocialCaches,
  signedAddressCache,
  syncSocialProfile,
} from "./client";
export type { SupabaseClient, User } from "./client";
export { getSocialConfig, isSocialConfigured, loadSocialConfig } from "./config";
export type { SocialConfig } from "./config";
export { describeSocialError, isEmptyError, isRateLimitError, socialCooldownRemaining, socialError } from "./errors";
export { NativeSessionStorage, SESSION_STORAGE_KEY } from "./nativeSessionStorage";
export { accountFromUser, isOnline, kelvoNameFrom, ONLINE_WINDOW_MS, toSocialPlayer } from "./players";
export type { KelvoAccount, SocialPlayer, SocialProfileRow } from "./players";
export { backendStorageUrl, isBackendStorageUrl } from "./storageUrls";
export type { StorageUrlOptions } from "./storageUrls";
