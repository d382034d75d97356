// The community catalogue of Bloons TD 6 mods on the social backend: the
// approved rows of the submissions table, their creators and icons, and the
// install of one into the game through the back end (a signed one-time
// download address, the row's SHA-256 checked by the back end).

import { invokeCommand } from "../../foundation";
import { getSocialClient, loadSocialProfiles, syncSocialProfile, type KelvoAccount } from "../../social/client";

/** The window's form of a row of the submissions table. */
export interface CommunitySubmission {
  id: string;
  ownerId: string;
  creatorName: string;
  ownedByCurrentUser: boolean;
  displayName: string;
  description: string;
  version: string;
  fileName: string;
  storagePath: string;
  iconStoragePath: string | null;
  iconUrl: string | null;
  sha256: string;
  sizeBytes: number;
  riskSignals: string[];
  status: string;
  downloadCount: number;
  createdAt: string;
}

export const SUBMISSIONS_BUCKET = "btd6-mod-submissions";
export const SUBMISSION_COLUMNS =
  "id, owner_id, display_name, description, version, file_name, storage_path, icon_storage_path, sha256, size_bytes, risk_signals, status, download_count, created_at";
export const COMMUNITY_FALLBACK = "The BTD6 community service could not complete this request.";
export const NO_DOWNLOAD_LINK = "Kelvo could not create the protected download link.";

/** The text of a failure of the community calls. */
export function communityErrorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && "message" in error) return String((error as { message: unknown }).message);
  return COMMUNITY_FALLBACK;
}

function text(value: unknown, fallback = ""): string {
  return typeof value === "string" ? value : value === null || value === undefined ? fallback : String(value);
}

/** One table row in the window's form; `userId` marks the signed-in user's own rows. */
export function toSubmission(row: Record<string, unknown>, userId: string): CommunitySubmission {
  const icon = text(row.icon_storage_path);
  return {
    id: text(row.id),
    ownerId: text(row.owner_id),
    creatorName: "Kelvo creator",
    ownedByCurrentUser: text(row.owner_id) === userId,
    displayName: text(row.display_name),
    description: text(row.description),
    version: row.version === null || row.version === undefined ? "1.0.0" : text(row.version),
    fileName: text(row.file_name),
    storagePath: text(row.storage_path),
    iconStoragePath: icon === "" ? null : icon,
    iconUrl: null,
    sha256: text(row.sha256),
    sizeBytes: Number(row.size_bytes) || 0,
    riskSignals: Array.isArray(row.risk_signals) ? row.risk_signals.map((s) => text(s)) : [],
    status: text(row.status),
    downloadCount: Number(row.download_count) || 0,
    createdAt: text(row.created_at),
  };
}

/** The approved catalogue, most installed first, with creators' names and signed icon addresses. */
export async function loadCatalogue(account: KelvoAccount): Promise<CommunitySubmission[]> {
  const user = await syncSocialProfile(account);
  const client = await getSocialClient();
  const answer = await client
    .from("btd6_mod_submissions")
    .select(SUBMISSION_COLUMNS)
    .eq("status", "approved")
    .order("download_count", { ascending: false })
    .order("created_at", { ascending: false });
  if (answer.error) throw answer.error;
  const rows = ((answer.data ?? []) as Record<string, unknown>[]).map((row) => toSubmission(row, user.id));
  try {
    const profiles = await loadSocialProfiles([...new Set(rows.map((r) => r.ownerId))]);
    for (const row of rows) {
      const name = profiles.get(row.ownerId)?.minecraft_name;
      if (typeof name === "string" && name !== "") row.creatorName = name;
    }
  } catch {
    // Names stay "Kelvo creator".
  }
  const bucket = client.storage.from(SUBMISSIONS_BUCKET);
  await Promise.all(
    rows.map(async (row) => {
      if (!row.iconStoragePath) return;
      try {
        const signed = await bucket.createSignedUrl(row.iconStoragePath, 3600);
        row.iconUrl = signed.data?.signedUrl ?? null;
      } catch {
        row.iconUrl = null;
      }
    }),
  );
  return rows;
}

/** Downloads, verifies, scans and installs a catalogue mod (switched off), then counts the install. */
export async function downloadCommunityMod(account: KelvoAccount, row: CommunitySubmission): Promise<void> {
  await syncSocialProfile(account);
  const client = await getSocialClient();
  const signed = await client.storage.from(SUBMISSIONS_BUCKET).createSignedUrl(row.storagePath, 600);
  const signedUrl = signed.data?.signedUrl;
  if (!signedUrl) throw new Error(NO_DOWNLOAD_LINK);
  await invokeCommand("install_btd6_community_mod", {
    signedUrl,
    fileName: row.fileName,
    expectedSha256: row.sha256,
    enabled: false,
  });
  const counted = await client.rpc("kelvo_record_btd6_download", { p_submission_id: row.id });
  // The backend's failure in its mapped text, raised by the page ("Error: …").
  if (counted.error) throw new Error(communityErrorText(counted.error));
}
