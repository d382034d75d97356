// The one backend client of the window, the session it runs under, the
// profile sync every social operation starts with, and the batch reader of
// player profiles.

import { createClient, type SupabaseClient, type User } from "@supabase/supabase-js";

import { invokeCommand, isDesktopApp } from "../../foundation/desktop";
import { loadSocialConfig } from "./config";
import {
  COOLDOWN_MS,
  cooldownDeadline,
  cooldownMessage,
  isEmptyError,
  isRateLimitError,
  setCooldownDeadline,
  socialError,
} from "./errors";
import { NativeSessionStorage, SESSION_STORAGE_KEY } from "./nativeSessionStorage";
import { accountFromUser, type KelvoAccount, type SocialProfileRow } from "./players";

export type { SupabaseClient, User };

export const NOT_CONFIGURED_MESSAGE = "Kelvo Social is not configured. Add the Supabase environment values first.";
export const SIGN_IN_REQUIRED_MESSAGE = "Sign in to your Kelvo account to use community features.";
/** A sync this recent is not repeated for the same user, account and name. */
export const PROFILE_SYNC_FRESH_MS = 45_000;

let client: SupabaseClient | null = null;
let sessionPromise: Promise<User> | null = null;
let syncKey: string | null = null;
let syncedAt = 0;
let syncInFlight: { key: string; promise: Promise<User> } | null = null;

/** Signed download addresses of chat attachments, by object path (the chat keeps it; reset with the rest). */
export const signedAddressCache = new Map<string, { url: string; expiresAt: number }>();

/** The client, made on first use with the configuration in force. */
export async function getSocialClient(): Promise<SupabaseClient> {
  if (client) return client;
  const config = await loadSocialConfig();
  if (client) return client;
  if (config.publishableKey === "" || config.supabaseUrl === "") throw new Error(NOT_CONFIGURED_MESSAGE);
  client = createClient(config.supabaseUrl, config.publishableKey, {
    auth: {
      autoRefreshToken: true,
      persistSession: true,
      detectSessionInUrl: false,
      storageKey: SESSION_STORAGE_KEY,
      storage: NativeSessionStorage,
    },
  });
  return client;
}

async function establish(): Promise<User> {
  const c = await getSocialClient();
  const { data, error } = await c.auth.getSession();
  if (error) throw error;
  if (data.session?.user) {
    setCooldownDeadline(0);
    return data.session.user;
  }
  if (cooldownDeadline() > Date.now()) throw new Error(cooldownMessage());
  if (cooldownDeadline() !== 0) setCooldownDeadline(0);
  let user: User | null;
  if (isDesktopApp()) {
    const config = await loadSocialConfig();
    const tokens = await invokeCommand("create_social_auth_session", {
      supabaseUrl: config.supabaseUrl,
      apiKey: config.publishableKey,
    });
    const set = await c.auth.setSession({ access_token: tokens.accessToken, refresh_token: tokens.refreshToken });
    if (set.error) throw set.error;
    user = set.data.user;
    if (!user) throw new Error("Supabase did not restore the native Social session.");
  } else {
    const made = await c.auth.signInAnonymously();
    if (made.error) throw made.error;
    user = made.data.user;
    if (!user) throw new Error("Supabase did not create a social session.");
  }
  setCooldownDeadline(0);
  return user;
}

/** The backend user of the current session; one attempt at a time, kept until `resetSocialCaches`. */
export function ensureSocialSession(): Promise<User> {
  if (sessionPromise) return sessionPromise;
  const attempt: Promise<User> = establish().catch((error: unknown) => {
    if (sessionPromise === attempt) sessionPromise = null;
    if (isRateLimitError(error) || isEmptyError(error)) setCooldownDeadline(Date.now() + COOLDOWN_MS);
    throw socialError(error);
  });
  sessionPromise = attempt;
  return attempt;
}

/** The backend user, only when the session belongs to a signed-in Kelvo account. */
export async function requireSignedInSession(): Promise<User> {
  const c = await getSocialClient();
  const { data, error } = await c.auth.getSession();
  if (error) throw socialError(error);
  if (!accountFromUser(data.session?.user)) throw new Error(SIGN_IN_REQUIRED_MESSAGE);
  return ensureSocialSession();
}

/** Publishes the account's name to its profile row; shared by concurrent callers, skipped when fresh. */
export async function syncSocialProfile(account: KelvoAccount): Promise<User> {
  const user = await requireSignedInSession();
  const key = `${user.id}:${account.id}:${account.username.toLowerCase()}`;
  if (key === syncKey && Date.now() - syncedAt < PROFILE_SYNC_FRESH_MS) return user;
  if (syncInFlight && syncInFlight.key === key) return syncInFlight.promise;
  syncKey = key;
  const promise = (async () => {
    const c = await getSocialClient();
    const row = await c.from("social_profiles").select("minecraft_id").eq("user_id", user.id).maybeSingle();
    if (row.error) throw row.error;
    const stored = (row.data as { minecraft_id?: unknown } | null)?.minecraft_id;
    const rpc = await c.rpc("social_sync_profile", {
      p_minecraft_id: typeof stored === "string" && stored !== "" ? stored : `kelvo:${account.id}`,
      p_minecraft_name: account.username,
    });
    if (rpc.error) throw rpc.error;
    if (syncKey === key) syncedAt = Date.now();
    return user;
  })();
  const flight = { key, promise };
  syncInFlight = flight;
  try {
    return await promise;
  } catch (error) {
    if (syncKey === key) {
      syncKey = null;
      syncedAt = 0;
    }
    throw error;
  } finally {
    if (syncInFlight === flight) syncInFlight = null;
  }
}

const PROFILE_COLUMNS = "user_id,minecraft_id,minecraft_name,avatar_url,last_seen";

/** The `social_profiles` rows of these users, by user id (one query). */
export async function loadSocialProfiles(ids: readonly string[]): Promise<Map<string, SocialProfileRow>> {
  const distinct = [...new Set(ids)];
  const out = new Map<string, SocialProfileRow>();
  if (distinct.length === 0) return out;
  const c = await getSocialClient();
  const read = (columns: string) => c.from("social_profiles").select(columns).in("user_id", distinct);
  let answer = await read(PROFILE_COLUMNS);
  // A backend without profile pictures.
  if (answer.error && /avatar_url/i.test(answer.error.message ?? "")) answer = await read("user_id,minecraft_id,minecraft_name,last_seen");
  if (answer.error) throw socialError(answer.error);
  for (const row of (answer.data ?? []) as unknown as SocialProfileRow[]) out.set(row.user_id, row);
  return out;
}

/** Forgets the session attempt, the profile sync and the signed addresses; keeps the client and the cooldown. */
export function resetSocialCaches(): void {
  sessionPromise = null;
  syncInFlight = null;
  syncKey = null;
  syncedAt = 0;
  signedAddressCache.clear();
}

/** Tests: forget the client as well. */
export function resetSocialClientForTests(): void {
  resetSocialCaches();
  client = null;
}
