// Modpack share codes: eight characters a friend types in. The social
// backend's function `modpack-codes` issues and resolves them; the back end
// builds the code's snapshot archive (pinned download references and small
// configs) and moves it to and from the signed storage addresses the
// function hands out.

import type { InstalledModpackSummary } from "../../foundation/commands";
import { invokeCommand, isDesktopApp } from "../../foundation/desktop";
import { listenWhileLive } from "../../foundation/events";
import { getSocialClient, getSocialConfig, type KelvoAccount, syncSocialProfile } from "../../social/client";
import type { LibraryInstance } from "../library/library";
import { exportRequest } from "./transfer";

export const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
export const CODE_LENGTH = 8;
export const SNAPSHOT_LIMIT_BYTES = 16 * 1024 * 1024;

export const CODES_NATIVE_ONLY = "Modpack codes are available in the native launcher.";
export const CODES_UNAVAILABLE = "Modpack sharing is unavailable. Please try again.";
export const SIGN_IN_FOR_CODES = "Sign in to your Kelvo account.";
export const INVALID_CODE = "Enter a valid 8-character code.";
export const SNAPSHOT_TOO_BIG = "The code snapshot exceeds 16 MB or is invalid. Use Save to PC.";

/** A typed code as the box shows it: capitals, no white space, at most eight characters. */
export function typedCode(input: string): string {
  return input.replace(/\s+/g, "").toUpperCase().slice(0, CODE_LENGTH);
}

/** True for eight characters of the code alphabet (after trimming and upper-casing). */
export function isValidCode(input: string): boolean {
  const code = input.trim().toUpperCase();
  return code.length === CODE_LENGTH && [...code].every((c) => CODE_ALPHABET.includes(c));
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The function's failure text: the `error` of a JSON answer, else the fixed sentence. */
async function failureText(error: unknown): Promise<string> {
  const context = isRecord(error) ? error.context : undefined;
  if (context instanceof Response) {
    try {
      const body: unknown = await context.clone().json();
      if (isRecord(body) && typeof body.error === "string" && body.error.trim() !== "") return body.error;
    } catch {
      // not JSON
    }
  }
  return CODES_UNAVAILABLE;
}

/** One request to `modpack-codes` with the signed-in session; its answer object. */
export async function callModpackCodes(account: KelvoAccount, body: Record<string, unknown>): Promise<Record<string, unknown>> {
  if (!isDesktopApp()) throw new Error(CODES_NATIVE_ONLY);
  await syncSocialProfile(account);
  const client = await getSocialClient();
  const answer = await client.functions.invoke("modpack-codes", { body });
  if (answer.error) throw new Error(await failureText(answer.error));
  const data: unknown = typeof answer.data === "string" ? safeJson(answer.data) : answer.data;
  if (isRecord(data) && typeof data.error === "string") throw new Error(data.error);
  if (!isRecord(data)) throw new Error(CODES_UNAVAILABLE);
  return data;
}

function safeJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function textField(record: Record<string, unknown>, key: string): string {
  const value = record[key];
  if (typeof value !== "string" || value === "") throw new Error(CODES_UNAVAILABLE);
  return value;
}

async function accessToken(): Promise<string> {
  const client = await getSocialClient();
  const session = await client.auth.getSession();
  const token = session.data.session?.access_token;
  if (session.error || !token) throw new Error(SIGN_IN_FOR_CODES);
  return token;
}

export interface PublishedCode {
  code: string;
  expiresAt: string;
}

/** "Uploading manifest & configs · 1.2 MB". */
export function uploadStage(bytes: number): string {
  return `Uploading manifest & configs · ${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function removeCached(path: string): Promise<void> {
  return invokeCommand("remove_cached_chat_attachment", { sourcePath: path }).then(
    () => undefined,
    () => undefined,
  );
}

/**
 * Sharing by code: the snapshot, a reserved code, the upload and the
 * publication. A code reserved but not published is cancelled; the snapshot
 * is removed in every case. `onStage` receives each step's text.
 */
export async function createModpackCode(
  account: KelvoAccount,
  entry: LibraryInstance,
  onStage: (text: string) => void,
): Promise<PublishedCode> {
  if (!isDesktopApp()) throw new Error(CODES_NATIVE_ONLY);
  const token = await accessToken();
  const jobId = `code-export-${globalThis.crypto.randomUUID()}`;
  const stopFollowing = listenWhileLive<unknown>("download-progress", (event) => {
    const payload = event.payload;
    if (isRecord(payload) && payload.id === jobId && typeof payload.detail === "string" && payload.detail !== "") {
      onStage(payload.detail);
    }
  });
  let snapshotPath: string | null = null;
  try {
    onStage("Checking content sources…");
    const snapshot: unknown = await invokeCommand("export_modpack_code_snapshot", { ...exportRequest(entry), jobId });
    if (isRecord(snapshot) && typeof snapshot.sourcePath === "string" && snapshot.sourcePath !== "") {
      snapshotPath = snapshot.sourcePath;
    }
    const bytes = isRecord(snapshot) ? snapshot.bytes : undefined;
    if (snapshotPath === null || typeof bytes !== "number" || !Number.isInteger(bytes) || bytes <= 0 || bytes > SNAPSHOT_LIMIT_BYTES) {
      throw new Error(SNAPSHOT_TOO_BIG);
    }
    const created = await callModpackCodes(account, { action: "create", name: entry.name });
    const code = textField(created, "code");
    try {
      const signedUrl = textField(created, "signedUrl");
      onStage(uploadStage(bytes));
      await invokeCommand("upload_chat_attachment", {
        sourcePath: snapshotPath,
        kind: "modpack-code",
        signedUrl,
        apiKey: getSocialConfig().publishableKey,
        accessToken: token,
      });
      onStage("Publishing code…");
      const published = await callModpackCodes(account, { action: "publish", code });
      return { code: textField(published, "code"), expiresAt: textField(published, "expiresAt") };
    } catch (error: unknown) {
      await callModpackCodes(account, { action: "cancel", code }).catch(() => undefined);
      throw error;
    }
  } finally {
    stopFollowing();
    if (snapshotPath !== null) await removeCached(snapshotPath);
  }
}

export interface CodeImport {
  instanceId: string;
  downloadId: string;
}

/** Fresh ids of one import by code. */
export function codeImportIds(): CodeImport {
  return {
    instanceId: `code-${globalThis.crypto.randomUUID()}`,
    downloadId: `code-import-${globalThis.crypto.randomUUID()}`,
  };
}

/**
 * Resolves a code and downloads its archive into the chat cache; `use`
 * receives the cached path (an import, or an update's preview) and the
 * archive is removed afterwards, whether `use` succeeded or not.
 */
export async function withCodeArchive<T>(account: KelvoAccount, input: string, use: (path: string) => Promise<T>): Promise<T> {
  const code = input.trim().toUpperCase();
  if (!isValidCode(code)) throw new Error(INVALID_CODE);
  const resolved = await callModpackCodes(account, { action: "resolve", code });
  const cached = await invokeCommand("download_chat_modpack_for_import", {
    signedUrl: textField(resolved, "signedUrl"),
    fileName: textField(resolved, "fileName"),
  });
  try {
    return await use(cached);
  } finally {
    await removeCached(cached);
  }
}

/** Importing by code as a new instance under `ids`. */
export function importModpackCode(account: KelvoAccount, input: string, ids: CodeImport): Promise<InstalledModpackSummary> {
  if (!isDesktopApp()) return Promise.reject(new Error(CODES_NATIVE_ONLY));
  return withCodeArchive(account, input, (sourcePath) =>
    invokeCommand("import_modpack", { instanceId: ids.instanceId, sourcePath, downloadId: ids.downloadId }),
  );
}
