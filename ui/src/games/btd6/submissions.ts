// A player's own Bloons TD 6 mods sent to the community catalogue: a new
// submission or a creator's update of an approved one. The back end stages
// and scans the chosen DLL, then puts it (and the icon, unchanged) to signed
// one-time upload addresses of the submissions bucket; the page writes the
// row (or asks the update procedure) and the backend's rules keep it hidden
// until a moderator approves it. Whatever a failed attempt left in the
// bucket is removed again, and a staged copy that never left is discarded.

import { invokeCommand, openFileDialog } from "../../foundation";
import { getSocialClient, getSocialConfig, syncSocialProfile, type KelvoAccount } from "../../social/client";
import { communityErrorText, SUBMISSIONS_BUCKET, type CommunitySubmission } from "./community";

export const SESSION_EXPIRED = "The Kelvo Social session has expired.";
export const ONLY_CREATOR = "Only the mod creator can submit an update.";

/** What the dialog hands over. */
export interface SubmissionForm {
  displayName: string;
  description: string;
  version: string;
  /** The chosen icon file, or null to send none (new) or keep the current one (update). */
  iconPath: string | null;
}

/** A DLL chooser closed without a choice. */
export const NO_DLL = Symbol("no-dll");

/** Runs of characters other than ASCII letters, digits, ".", "_" and "-" become one "-". */
function replaceRuns(text: string): string {
  return text.replace(/[^A-Za-z0-9._-]+/g, "-");
}

/** The DLL's part of its object name. */
export function safeDllName(fileName: string): string {
  const safe = replaceRuns(fileName).replace(/^-+|-+$/g, "").slice(0, 100);
  return safe === "" ? "btd6-mod.dll" : safe;
}

/** The icon's part of its object name: its own file name, not trimmed. */
export function safeIconName(path: string): string {
  const own = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const safe = replaceRuns(own).slice(0, 100);
  return safe === "" ? "mod-icon.png" : safe;
}

/** "{userId}/{uuid}-{safe name}": a new object below the uploader's own folder. */
export function objectName(userId: string, safe: string): string {
  return `${userId}/${crypto.randomUUID()}-${safe}`;
}

/** A failure raised on the page side, as its toast shows it ("Error: …"). */
function pageFailure(error: unknown): Error {
  return new Error(communityErrorText(error));
}

async function signedUpload(name: string): Promise<string> {
  const client = await getSocialClient();
  const signed = await client.storage.from(SUBMISSIONS_BUCKET).createSignedUploadUrl(name, { upsert: false });
  if (signed.error) throw signed.error;
  const url = signed.data?.signedUrl;
  if (!url) throw new Error("Kelvo could not create the protected upload link.");
  return url;
}

/** Removes objects, ignoring every failure. */
async function removeQuietly(names: readonly string[]): Promise<void> {
  if (names.length === 0) return;
  try {
    const client = await getSocialClient();
    await client.storage.from(SUBMISSIONS_BUCKET).remove([...names]);
  } catch {
    // Left for the moderators' clean-up.
  }
}

/**
 * Asks the backend to compute the submission's SHA-256 and size from the
 * stored object, so moderators review what storage holds rather than the
 * claim. A failure here leaves the check to the moderator's approval.
 */
async function checkStoredFile(storagePath: string): Promise<void> {
  try {
    const client = await getSocialClient();
    await client.functions.invoke("btd6-submissions", { body: { action: "check", storagePath } });
  } catch {
    // Checked again when a moderator approves.
  }
}

/**
 * Chooses a DLL and submits it: as a new mod when `existing` is null, else
 * as the creator's update of that row. Answers NO_DLL when the chooser was
 * closed, the public name on success.
 */
export async function submitMod(
  account: KelvoAccount,
  form: SubmissionForm,
  existing: CommunitySubmission | null,
): Promise<string | typeof NO_DLL> {
  if (existing && !existing.ownedByCurrentUser) throw new Error(ONLY_CREATOR);
  const source = await openFileDialog({ filters: [{ name: "Bloons TD 6 mod", extensions: ["dll"] }] });
  if (source === null) return NO_DLL;
  // A refusal here is the back end's own sentence; nothing is staged yet.
  const prepared = await invokeCommand("prepare_btd6_mod_upload", { sourcePath: source });

  const made: string[] = [];
  let sent = false;
  try {
    const user = await syncSocialProfile(account);
    if (existing && user.id !== existing.ownerId) throw new Error(ONLY_CREATOR);
    const client = await getSocialClient();
    const session = await client.auth.getSession();
    if (session.error) throw session.error;
    const accessToken = session.data.session?.access_token;
    if (!accessToken) throw new Error(SESSION_EXPIRED);
    const apiKey = getSocialConfig().publishableKey;

    const dllObject = objectName(user.id, safeDllName(prepared.fileName));
    made.push(dllObject);
    let iconObject: string | null = null;
    if (form.iconPath) {
      iconObject = objectName(user.id, safeIconName(form.iconPath));
      made.push(iconObject);
      const signedUrl = await signedUpload(iconObject);
      await invokeCommand("upload_btd6_submission_icon", { sourcePath: form.iconPath, signedUrl, apiKey, accessToken });
    }
    const signedUrl = await signedUpload(dllObject);
    await invokeCommand("upload_btd6_mod_submission", {
      stagedPath: prepared.stagedPath,
      expectedSha256: prepared.sha256,
      signedUrl,
      apiKey,
      accessToken,
    });
    // The staged copy is gone from here on.
    sent = true;

    const name = form.displayName.trim();
    const description = form.description.trim();
    const version = form.version.trim();
    if (existing) {
      const answer = await client.rpc("kelvo_update_btd6_submission", {
        p_submission_id: existing.id,
        p_display_name: name || existing.displayName,
        p_description: description,
        p_version: version || existing.version,
        p_file_name: prepared.fileName,
        p_storage_path: dllObject,
        p_icon_storage_path: iconObject ?? existing.iconStoragePath,
        p_sha256: prepared.sha256,
        p_size_bytes: prepared.sizeBytes,
        p_risk_signals: prepared.riskSignals,
      });
      if (answer.error) throw answer.error;
      await checkStoredFile(dllObject);
      // The row names the new objects now; the old ones serve nobody.
      await removeQuietly([existing.storagePath, ...(iconObject && existing.iconStoragePath ? [existing.iconStoragePath] : [])]);
      return name || existing.displayName;
    }
    const answer = await client.from("btd6_mod_submissions").insert({
      owner_id: user.id,
      display_name: name || prepared.displayName,
      description,
      version: version || "1.0.0",
      file_name: prepared.fileName,
      storage_path: dllObject,
      icon_storage_path: iconObject,
      sha256: prepared.sha256,
      size_bytes: prepared.sizeBytes,
      risk_signals: prepared.riskSignals,
      status: "pending",
    });
    if (answer.error) throw answer.error;
    await checkStoredFile(dllObject);
    return name || prepared.displayName;
  } catch (error) {
    await removeQuietly(made);
    if (!sent) {
      try {
        await invokeCommand("discard_btd6_mod_upload", { stagedPath: prepared.stagedPath });
      } catch {
        // The staging folder is the back end's to tidy.
      }
    }
    throw pageFailure(error);
  }
}
