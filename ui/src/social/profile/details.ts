// Public profiles: the customisable details (bio, pronouns, quote, banner)
// in `social_profile_details`, mutual friends, and the Kelvo name and
// picture kept in `social_profiles` and the account's metadata.

import {
  accountFromUser,
  getSocialClient,
  type KelvoAccount,
  requireSignedInSession,
  resetSocialCaches,
  socialError,
  type SocialPlayer,
  syncSocialProfile,
  toSocialPlayer,
} from "../client";
import { checkKelvoName } from "../account/kelvoLogin";
import { checkImageFile, IMAGE_TYPES, imageExtension, MAX_IMAGE_BYTES } from "./imageCheck";

export const PROFILE_BUCKET = "profile-images";
export const LIMITS = { bio: 500, pronouns: 60, quote: 180 } as const;
export const DEFAULT_BANNER_COLOR = "#373747";
export const BANNER_COLORS = ["#373747", "#334b45", "#3f455d", "#54405c", "#5b483b", "#38383c"] as const;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const BANNER_PATH = /^[0-9a-f-]{36}\/banner-[0-9a-f-]{36}\.(png|jpg|webp)$/i;
const COLOR = /^#[0-9a-f]{6}$/i;

export interface EditableDetails {
  bio: string;
  pronouns: string;
  quote: string;
  bannerColor: string;
  bannerPath: string | null;
}

export interface ProfileDetails extends EditableDetails {
  memberSince: string | null;
  customizationAvailable: boolean;
  bannerUrl: string | null;
}

export const DEFAULT_DETAILS: EditableDetails = { bio: "", pronouns: "", quote: "", bannerColor: DEFAULT_BANNER_COLOR, bannerPath: null };

export const isUuid = (value: unknown): value is string => typeof value === "string" && UUID.test(value);

// The control characters a profile text may not hold (tab and line feed stay).
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g;

/** Any value as a profile text: line breaks as LF, no control characters, cut to `limit`. */
export function sanitizeText(value: unknown, limit: number): string {
  if (typeof value !== "string") return "";
  return value.replace(/\r\n?/g, "\n").replace(CONTROL, "").slice(0, limit);
}

export function normalizeDetails(value: Partial<Record<keyof EditableDetails, unknown>>): EditableDetails {
  const color = typeof value.bannerColor === "string" && COLOR.test(value.bannerColor) ? value.bannerColor : DEFAULT_BANNER_COLOR;
  const path = typeof value.bannerPath === "string" && BANNER_PATH.test(value.bannerPath) ? value.bannerPath : null;
  return {
    bio: sanitizeText(value.bio, LIMITS.bio),
    pronouns: sanitizeText(value.pronouns, LIMITS.pronouns).replace(/\n/g, " "),
    quote: sanitizeText(value.quote, LIMITS.quote),
    bannerColor: color,
    bannerPath: path,
  };
}

export function validateDetails(value: EditableDetails): EditableDetails {
  for (const key of ["bio", "pronouns", "quote"] as const) {
    if (typeof value[key] === "string" && value[key].length > LIMITS[key])
      throw new Error(`${key} is too long (maximum ${LIMITS[key]} characters).`);
  }
  if (typeof value.bannerColor !== "string" || !COLOR.test(value.bannerColor)) throw new Error("Choose a valid banner color.");
  if (value.bannerPath !== null && value.bannerPath !== undefined && value.bannerPath !== "" && !BANNER_PATH.test(value.bannerPath))
    throw new Error("Invalid banner image.");
  return normalizeDetails(value);
}

/** A backend failure that means the profile tables or functions are not installed. */
export function isMissingSchema(error: unknown): boolean {
  if (typeof error !== "object" || error === null) return false;
  const { code, message } = error as { code?: unknown; message?: unknown };
  if (code === "42P01" || code === "PGRST205" || code === "PGRST202") return true;
  const m = typeof message === "string" ? message.toLowerCase() : "";
  return m.includes("schema cache") || m.includes("does not exist");
}

const SESSION_CHANGED = "The active Kelvo session changed. Reopen this profile.";
const SETUP_NEEDED = "Profile customization needs the Social profiles server update. Nothing has been saved publicly yet.";

async function checkSession(account: KelvoAccount): Promise<void> {
  const user = await syncSocialProfile(account);
  if (user.id !== account.id) throw new Error(SESSION_CHANGED);
}

async function publicUrl(path: string): Promise<string> {
  const client = await getSocialClient();
  return client.storage.from(PROFILE_BUCKET).getPublicUrl(path).data.publicUrl;
}

export interface ProfileDetailsService {
  load(account: KelvoAccount, player: Pick<SocialPlayer, "userId">): Promise<ProfileDetails>;
  save(account: KelvoAccount, details: EditableDetails & { bannerFile?: File | null }): Promise<ProfileDetails>;
  mutual(account: KelvoAccount, userId: string): Promise<SocialPlayer[]>;
}

async function load(account: KelvoAccount, player: Pick<SocialPlayer, "userId">): Promise<ProfileDetails> {
  if (!isUuid(player.userId)) throw new Error("Invalid Kelvo profile.");
  await checkSession(account);
  const client = await getSocialClient();
  const [profile, details] = await Promise.all([
    client.from("social_profiles").select("created_at").eq("user_id", player.userId).maybeSingle(),
    client.from("social_profile_details").select("bio,pronouns,quote,banner_color,banner_path").eq("user_id", player.userId).maybeSingle(),
  ]);
  if (profile.error) throw new Error(profile.error.message);
  if (!profile.data) throw new Error("This Kelvo profile is no longer available.");
  const missing = details.error ? isMissingSchema(details.error) : false;
  if (details.error && !missing) throw new Error(details.error.message);
  const row = (details.data ?? {}) as Record<string, unknown>;
  const normal = normalizeDetails({
    bio: row.bio,
    pronouns: row.pronouns,
    quote: row.quote,
    bannerColor: row.banner_color,
    bannerPath: row.banner_path,
  });
  const createdAt = (profile.data as { created_at?: unknown }).created_at;
  return {
    ...normal,
    memberSince: typeof createdAt === "string" ? createdAt : null,
    customizationAvailable: !details.error,
    bannerUrl: normal.bannerPath ? await publicUrl(normal.bannerPath) : null,
  };
}

async function save(account: KelvoAccount, edited: EditableDetails & { bannerFile?: File | null }): Promise<ProfileDetails> {
  const details = validateDetails(edited);
  if (details.bannerPath && !details.bannerPath.startsWith(`${account.id}/`)) throw new Error("This banner belongs to a different profile.");
  if (edited.bannerFile) await checkImageFile(edited.bannerFile, "Banners");
  await checkSession(account);
  const client = await getSocialClient();
  const probe = await client.from("social_profile_details").select("user_id").eq("user_id", account.id).maybeSingle();
  if (probe.error) throw new Error(isMissingSchema(probe.error) ? SETUP_NEEDED : probe.error.message);
  let uploaded: string | null = null;
  if (edited.bannerFile) {
    const path = `${account.id}/banner-${crypto.randomUUID()}.${imageExtension(edited.bannerFile.type)}`;
    const up = await client.storage
      .from(PROFILE_BUCKET)
      .upload(path, edited.bannerFile, { contentType: edited.bannerFile.type, cacheControl: "3600", upsert: false });
    if (up.error) throw new Error(up.error.message);
    uploaded = path;
    details.bannerPath = path;
  }
  const written = await client.from("social_profile_details").upsert(
    {
      user_id: account.id,
      bio: details.bio,
      pronouns: details.pronouns,
      quote: details.quote,
      banner_color: details.bannerColor,
      banner_path: details.bannerPath,
    },
    { onConflict: "user_id" },
  );
  if (written.error) {
    if (uploaded) await client.storage.from(PROFILE_BUCKET).remove([uploaded]).catch(() => undefined);
    throw new Error(isMissingSchema(written.error) ? SETUP_NEEDED : written.error.message);
  }
  return load(account, { userId: account.id });
}

async function mutual(account: KelvoAccount, userId: string): Promise<SocialPlayer[]> {
  if (!isUuid(userId)) throw new Error("Invalid Kelvo profile.");
  await checkSession(account);
  const client = await getSocialClient();
  const { data, error } = await client.rpc("social_mutual_friends", { p_target: userId });
  if (error) throw new Error(isMissingSchema(error) ? "Mutual friends need the Social profiles server update." : error.message);
  return ((Array.isArray(data) ? data : []) as Record<string, unknown>[]).map((row) =>
    toSocialPlayer({
      user_id: String(row.user_id ?? ""),
      minecraft_id: typeof row.minecraft_id === "string" ? row.minecraft_id : null,
      minecraft_name: typeof row.minecraft_name === "string" ? row.minecraft_name : null,
      avatar_url: typeof row.avatar_url === "string" ? row.avatar_url : null,
      last_seen: typeof row.last_seen === "string" ? row.last_seen : null,
    }),
  );
}

/** The backend implementation the card uses unless it is given another. */
export const backendProfileDetails: ProfileDetailsService = { load, save, mutual };

/** Changes the Kelvo name and, with a file, the profile picture; answers the updated account. */
export async function saveKelvoIdentity(account: KelvoAccount, change: { name: string; picture?: File | null }): Promise<KelvoAccount> {
  try {
    const name = checkKelvoName(change.name);
    const picture = change.picture ?? null;
    if (picture) {
      if (!(IMAGE_TYPES as readonly string[]).includes(picture.type)) throw new Error("Profile images must be PNG, JPEG, or WebP files.");
      if (picture.size > MAX_IMAGE_BYTES) throw new Error("Profile images must be 5 MB or smaller.");
    }
    const user = await requireSignedInSession();
    if (user.id !== account.id) throw new Error("The active Kelvo session changed.");
    await syncSocialProfile(account);
    const client = await getSocialClient();
    const now = () => new Date().toISOString();
    const renamed = await client.from("social_profiles").update({ minecraft_name: name, updated_at: now() }).eq("user_id", user.id);
    if (renamed.error) throw renamed.error;
    const meta = (user.user_metadata ?? {}) as Record<string, unknown>;
    let avatarUrl = account.avatarUrl;
    let avatarPath = typeof meta.avatar_path === "string" ? meta.avatar_path : undefined;
    const notInstalled = "Profile images are not installed yet. Apply the latest Supabase migration.";
    if (picture) {
      const probe = await client.from("social_profiles").select("avatar_url").eq("user_id", user.id).maybeSingle();
      if (probe.error && /avatar_url/i.test(probe.error.message)) throw new Error(notInstalled);
      const path = `${user.id}/avatar.${imageExtension(picture.type)}`;
      const up = await client.storage.from(PROFILE_BUCKET).upload(path, picture, { cacheControl: "3600", contentType: picture.type, upsert: true });
      if (up.error) {
        if (/bucket/i.test(up.error.message)) throw new Error("Profile image storage is not installed yet. Apply the latest Supabase migration.");
        throw up.error;
      }
      avatarPath = path;
      avatarUrl = `${client.storage.from(PROFILE_BUCKET).getPublicUrl(path).data.publicUrl}?v=${Date.now()}`;
      const pictured = await client.from("social_profiles").update({ avatar_url: avatarUrl, updated_at: now() }).eq("user_id", user.id);
      if (pictured.error) {
        if (/avatar_url/i.test(pictured.error.message)) throw new Error(notInstalled);
        throw pictured.error;
      }
    }
    const data: Record<string, unknown> = { ...meta, kelvo_username: name, username: name, user_name: name, name };
    if (avatarUrl) data.avatar_url = avatarUrl;
    if (avatarPath) data.avatar_path = avatarPath;
    const updated = await client.auth.updateUser({ data });
    if (updated.error) throw updated.error;
    const next = accountFromUser(updated.data.user);
    if (!next) throw new Error("Kelvo did not return the updated account.");
    resetSocialCaches();
    return avatarUrl ? { ...next, avatarUrl } : next;
  } catch (error) {
    throw socialError(error);
  }
}
