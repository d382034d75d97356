// The signed-in Kelvo account and other players as the social pages show
// them, derived from the backend's user and its `social_profiles` rows.

import type { User } from "@supabase/supabase-js";

/** The signed-in Kelvo account. */
export interface KelvoAccount {
  id: string;
  username: string;
  email: string;
  avatarUrl?: string;
}

/** Another player (these names also travel to the in-game client). */
export interface SocialPlayer {
  userId: string;
  kelvoId: string;
  kelvoName: string;
  avatarUrl?: string;
  lastSeen: string;
  online: boolean;
}

/** A row of `social_profiles` as the window reads it. */
export interface SocialProfileRow {
  user_id: string;
  minecraft_id?: string | null;
  minecraft_name?: string | null;
  avatar_url?: string | null;
  last_seen?: string | null;
  created_at?: string | null;
}

/** A player counts as online this long after their last activity. */
export const ONLINE_WINDOW_MS = 90_000;

export function isOnline(lastSeen: unknown, now = Date.now()): boolean {
  if (typeof lastSeen !== "string" || lastSeen === "") return false;
  const at = Date.parse(lastSeen);
  return Number.isFinite(at) && now - at < ONLINE_WINDOW_MS;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function toSocialPlayer(row: SocialProfileRow): SocialPlayer {
  const player: SocialPlayer = {
    userId: text(row.user_id),
    kelvoId: text(row.minecraft_id),
    kelvoName: text(row.minecraft_name),
    lastSeen: text(row.last_seen),
    online: isOnline(row.last_seen),
  };
  if (typeof row.avatar_url === "string" && row.avatar_url !== "") player.avatarUrl = row.avatar_url;
  return player;
}

/** A Kelvo name from free text: letters, digits and `_`, at most 16; "Kelvo" and the id's start when too short. */
export function kelvoNameFrom(raw: string, userId: string): string {
  const cleaned = raw.replace(/[^A-Za-z0-9_]/g, "").slice(0, 16);
  return cleaned.length >= 3 ? cleaned : `Kelvo${userId.slice(0, 6)}`;
}

/** The account of a confirmed e-mail user; none for anonymous or unconfirmed users. */
export function accountFromUser(user: User | null | undefined): KelvoAccount | null {
  if (!user || user.is_anonymous) return null;
  const email = text(user.email);
  if (email === "") return null;
  if (!user.email_confirmed_at && !user.confirmed_at) return null;
  const meta = (user.user_metadata ?? {}) as Record<string, unknown>;
  const metaName = text(meta.kelvo_username).trim();
  const at = email.indexOf("@");
  const raw = metaName !== "" ? metaName : at >= 0 ? email.slice(0, at) : email || "KelvoUser";
  const account: KelvoAccount = { id: user.id, username: kelvoNameFrom(raw || "KelvoUser", user.id), email };
  const avatar = text(meta.avatar_url).trim();
  if (avatar !== "") account.avatarUrl = avatar;
  return account;
}
