// Chat between friends: one conversation per friendship in the backend
// table `social_messages`. A message is a text or one attachment (a
// screenshot or a modpack archive); attachment files live in the private
// bucket "chat-attachments" and move through the native back end, which
// checks each file and talks to the signed storage addresses.

import type { InstalledModpackSummary } from "../../foundation/commands";
import { invokeCommand, isDesktopApp } from "../../foundation/desktop";
import { openFileDialog, saveFileDialog } from "../../foundation/shell";
import {
  backendStorageUrl,
  getSocialClient,
  getSocialConfig,
  type KelvoAccount,
  loadSocialProfiles,
  signedAddressCache,
  socialError,
  syncSocialProfile,
} from "../client";
import type { ChatModpackRecord } from "./modpackSource";

export const CHAT_BUCKET = "chat-attachments";
export const MESSAGE_COLUMNS =
  "id,friendship_id,sender_id,body,attachment_kind,attachment_path,attachment_name,attachment_mime,attachment_size,created_at";
export const MAX_MESSAGE_CHARS = 500;
export const CONVERSATION_ROWS = 100;
export const RECENT_ROWS = 30;
const MIB = 1024 * 1024;
export const MODPACK_DOWNLOAD_CAP = 250 * MIB;
export const SCREENSHOT_DOWNLOAD_CAP = 12 * MIB;
/** Signed download addresses are asked for 15 minutes and reused for 12. */
export const SIGNED_URL_SECONDS = 900;
export const SIGNED_URL_REUSE_MS = 720_000;

export type AttachmentKind = "screenshot" | "modpack";

export interface ChatAttachment {
  kind: AttachmentKind;
  path: string;
  name: string;
  mime: string;
  size: number;
  /** The signed download address; empty when the object could not be signed. */
  url: string;
}

export interface ChatMessage {
  id: string;
  friendshipId: string;
  senderId: string;
  body: string;
  attachment: ChatAttachment | null;
  createdAt: string;
  mine: boolean;
  /** Recent messages only: the sender's name. */
  senderName?: string;
}

export interface MessageRow {
  id: string;
  friendship_id: string;
  sender_id: string;
  body: string | null;
  attachment_kind: string | null;
  attachment_path: string | null;
  attachment_name: string | null;
  attachment_mime: string | null;
  attachment_size: number | string | null;
  created_at: string;
}

async function socialStep<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error: unknown) {
    throw socialError(error);
  }
}

function rowsOf<T>(answer: { data: unknown; error: unknown }): T[] {
  if (answer.error) throw answer.error;
  return Array.isArray(answer.data) ? (answer.data as T[]) : [];
}

// ------------------------------------------------------------ file names

/**
 * The name an attachment travels under: the last path component, trimmed;
 * characters other than ASCII letters, digits, ".", "_", "(", ")", space
 * and "-" become "_"; runs of white space one space; at most 160
 * characters; "attachment" when nothing is left.
 */
export function sanitizeAttachmentName(pathOrName: string): string {
  const last = (pathOrName.split(/[/\\]/).pop() ?? "").trim() || "attachment";
  const cleaned = last
    .replace(/[^A-Za-z0-9._() -]/g, "_")
    .replace(/\s+/g, " ")
    .slice(0, 160);
  return cleaned === "" ? "attachment" : cleaned;
}

/** The object path: friendship, sender, "chat-v2/" for modpacks, a random UUID and the name. */
export function attachmentObjectPath(
  friendshipId: string,
  senderId: string,
  kind: AttachmentKind,
  localPath: string,
  uuid: string = globalThis.crypto.randomUUID(),
): string {
  return `${friendshipId}/${senderId}/${kind === "modpack" ? "chat-v2/" : ""}${uuid}-${sanitizeAttachmentName(localPath)}`;
}

// ---------------------------------------------------- signed address cache

/** A signed download address for an object of the chat bucket, reused for 12 minutes. */
export async function getAttachmentUrl(path: string, now: () => number = Date.now): Promise<string> {
  const cached = signedAddressCache.get(path);
  if (cached && cached.expiresAt > now()) return cached.url;
  const answer = await (await getSocialClient()).storage.from(CHAT_BUCKET).createSignedUrl(path, SIGNED_URL_SECONDS);
  if (answer.error) throw answer.error;
  // Only the backend's own storage addresses are shown or handed on.
  const url = backendStorageUrl(String(answer.data?.signedUrl ?? ""), { buckets: [CHAT_BUCKET] });
  if (url === null) throw new Error("Chat storage did not sign the attachment.");
  signedAddressCache.set(path, { url, expiresAt: now() + SIGNED_URL_REUSE_MS });
  return url;
}

// ------------------------------------------------------------- reading

function attachmentOf(row: MessageRow): Omit<ChatAttachment, "url"> | null {
  const kind = row.attachment_kind;
  if (kind !== "screenshot" && kind !== "modpack") return null;
  const size = typeof row.attachment_size === "string" ? Number(row.attachment_size) : row.attachment_size;
  if (!row.attachment_path || !row.attachment_name || !row.attachment_mime) return null;
  if (typeof size !== "number" || !Number.isFinite(size) || size <= 0) return null;
  return { kind, path: row.attachment_path, name: row.attachment_name, mime: row.attachment_mime, size };
}

/** Modpacks are shown only from the current path layout ("/chat-v2/"). */
export function isShownRow(row: MessageRow): boolean {
  return !(row.attachment_kind === "modpack" && !(row.attachment_path ?? "").includes("/chat-v2/"));
}

/**
 * One row as a message. An object that cannot be signed any more (removed
 * from storage) leaves its message without an address rather than failing
 * the whole conversation; saving or installing it asks again.
 */
export async function toChatMessage(row: MessageRow, userId: string): Promise<ChatMessage> {
  const found = attachmentOf(row);
  let attachment: ChatAttachment | null = null;
  if (found) {
    let url = "";
    try {
      url = await getAttachmentUrl(found.path);
    } catch {
      url = "";
    }
    attachment = { ...found, url };
  }
  return {
    id: row.id,
    friendshipId: row.friendship_id,
    senderId: row.sender_id,
    body: typeof row.body === "string" ? row.body : "",
    attachment,
    createdAt: row.created_at,
    mine: row.sender_id === userId,
  };
}

/** A conversation, oldest first: its newest 100 messages. */
export function loadConversation(account: KelvoAccount, friendshipId: string): Promise<ChatMessage[]> {
  return socialStep(async () => {
    const user = await syncSocialProfile(account);
    const answer = await (await getSocialClient())
      .from("social_messages")
      .select(MESSAGE_COLUMNS)
      .eq("friendship_id", friendshipId)
      .order("created_at", { ascending: false })
      .limit(CONVERSATION_ROWS);
    const rows = rowsOf<MessageRow>(answer).filter(isShownRow).reverse();
    return Promise.all(rows.map((row) => toChatMessage(row, user.id)));
  });
}

/** The newest 30 messages of all conversations, newest first, with the sender's name. */
export function loadRecentMessages(account: KelvoAccount): Promise<ChatMessage[]> {
  return socialStep(async () => {
    const user = await syncSocialProfile(account);
    const answer = await (await getSocialClient())
      .from("social_messages")
      .select(MESSAGE_COLUMNS)
      .order("created_at", { ascending: false })
      .limit(RECENT_ROWS);
    const rows = rowsOf<MessageRow>(answer).filter(isShownRow);
    const senders = [...new Set(rows.map((r) => r.sender_id).filter((id) => id !== user.id))];
    const profiles = await loadSocialProfiles(senders);
    return Promise.all(
      rows.map(async (row) => {
        const message = await toChatMessage(row, user.id);
        const senderName = message.mine ? account.username : (profiles.get(row.sender_id)?.minecraft_name ?? "Kelvo player");
        return { ...message, senderName: senderName || "Kelvo player" };
      }),
    );
  });
}

// ------------------------------------------------------------- sending

export const MESSAGE_TOO_LONG = "Messages can contain up to 500 characters.";

/** Sends a text; a blank one sends nothing. */
export async function sendChatMessage(account: KelvoAccount, friendshipId: string, text: string): Promise<void> {
  const body = text.trim();
  if (body === "") return;
  if (body.length > MAX_MESSAGE_CHARS) throw new Error(MESSAGE_TOO_LONG);
  await socialStep(async () => {
    const user = await syncSocialProfile(account);
    const client = await getSocialClient();
    const answer = await client.from("social_messages").insert({ friendship_id: friendshipId, sender_id: user.id, body });
    if (answer.error) throw answer.error;
  });
}

export const SESSION_EXPIRED = "The Kelvo Social session has expired.";

/**
 * Uploads one local file through the native back end and writes the
 * attachment message. A failure after the object path was chosen removes
 * the object (the reserved path, or the uploaded file when the insert
 * failed) before the failure is passed on.
 */
export async function sendChatAttachment(
  account: KelvoAccount,
  friendshipId: string,
  kind: AttachmentKind,
  localPath: string,
  displayName?: string,
): Promise<true> {
  return socialStep(async () => {
    const user = await syncSocialProfile(account);
    const client = await getSocialClient();
    const session = await client.auth.getSession();
    if (session.error) throw session.error;
    const accessToken = session.data.session?.access_token;
    if (!accessToken) throw new Error(SESSION_EXPIRED);
    const path = attachmentObjectPath(friendshipId, user.id, kind, localPath);
    const bucket = client.storage.from(CHAT_BUCKET);
    try {
      const signed = await bucket.createSignedUploadUrl(path);
      if (signed.error) throw signed.error;
      const uploaded = await invokeCommand("upload_chat_attachment", {
        sourcePath: localPath,
        kind,
        signedUrl: signed.data.signedUrl,
        apiKey: getSocialConfig().publishableKey,
        accessToken,
      });
      const inserted = await client.from("social_messages").insert({
        friendship_id: friendshipId,
        sender_id: user.id,
        body: null,
        attachment_kind: kind,
        attachment_path: path,
        attachment_name: displayName ? sanitizeAttachmentName(displayName) : uploaded.fileName,
        attachment_mime: uploaded.mimeType,
        attachment_size: uploaded.size,
      });
      if (inserted.error) throw inserted.error;
      return true as const;
    } catch (error: unknown) {
      await bucket.remove([path]).catch(() => undefined);
      throw error;
    }
  });
}

export const SCREENSHOT_FILTER = { name: "Screenshots", extensions: ["png", "jpg", "jpeg", "webp"] };

/** The file dialog, then the upload; false when nothing was chosen. */
export async function pickAndSendScreenshot(account: KelvoAccount, friendshipId: string): Promise<boolean> {
  if (!isDesktopApp()) throw new Error("Chat attachments are available in the native launcher.");
  const path = await openFileDialog({ title: "Choose a screenshot", filters: [SCREENSHOT_FILTER] });
  if (path === null) return false;
  return sendChatAttachment(account, friendshipId, "screenshot", path);
}

/** A screenshot the in-game client names by path. */
export async function sendScreenshotFile(account: KelvoAccount, friendshipId: string, path: string): Promise<true> {
  if (!isDesktopApp()) throw new Error("Image sharing needs the native launcher.");
  return sendChatAttachment(account, friendshipId, "screenshot", path);
}

async function addressOf(attachment: ChatAttachment): Promise<string> {
  if (attachment.url !== "") return attachment.url;
  return socialStep(() => getAttachmentUrl(attachment.path));
}

/** The save dialog, then the capped download; false when cancelled. */
export async function saveChatAttachment(attachment: ChatAttachment): Promise<boolean> {
  if (!isDesktopApp()) throw new Error("Attachment downloads are available in the native launcher.");
  const modpack = attachment.kind === "modpack";
  const dot = attachment.name.lastIndexOf(".");
  const extension = dot >= 0 ? attachment.name.slice(dot + 1).toLowerCase() : "";
  const destinationPath = await saveFileDialog({
    title: modpack ? "Save modpack" : "Save screenshot",
    defaultPath: attachment.name,
    filters: [{ name: modpack ? "Modpack" : "Image", extensions: [extension || (modpack ? "zip" : "png")] }],
  });
  if (destinationPath === null) return false;
  const signedUrl = await addressOf(attachment);
  await invokeCommand("download_chat_attachment", {
    signedUrl,
    destinationPath,
    maxBytes: modpack ? MODPACK_DOWNLOAD_CAP : SCREENSHOT_DOWNLOAD_CAP,
  });
  return true;
}

function pathAnswer(value: unknown): string {
  if (typeof value !== "string" || value === "") throw new Error("The modpack archive could not be prepared.");
  return value;
}

/** Exports the record into the native chat cache and sends it as "<name>.zip"; the cached archive is removed after. */
export async function sendModpackToFriend(account: KelvoAccount, friendshipId: string, record: ChatModpackRecord): Promise<true> {
  if (!isDesktopApp()) throw new Error("Modpack sharing is available in the native launcher.");
  const path = pathAnswer(
    await invokeCommand("export_modpack_for_sharing", {
      instanceId: record.id,
      name: record.name,
      version: record.version,
      gameVersion: record.version,
      loader: record.loader,
    }),
  );
  try {
    return await sendChatAttachment(account, friendshipId, "modpack", path, `${record.name}.zip`);
  } finally {
    await invokeCommand("remove_cached_chat_attachment", { sourcePath: path }).catch(() => undefined);
  }
}

/** Downloads a modpack attachment into the chat cache and installs it as a new instance. */
export async function installChatModpack(
  attachment: ChatAttachment,
  instanceId: string,
  downloadId: string,
): Promise<InstalledModpackSummary> {
  if (!isDesktopApp()) throw new Error("Modpack installation is available in the native launcher.");
  if (attachment.kind !== "modpack") throw new Error("This attachment is not a modpack.");
  const signedUrl = await addressOf(attachment);
  const cached = await invokeCommand("download_chat_modpack_for_import", { signedUrl, fileName: attachment.name });
  try {
    return await invokeCommand("import_modpack", { instanceId, sourcePath: cached, downloadId });
  } finally {
    await invokeCommand("remove_cached_chat_attachment", { sourcePath: cached }).catch(() => undefined);
  }
}

// ------------------------------------------------------------- display

/** "12 KB" below one MiB (at least 1), else "3.4 MB". */
export function attachmentSizeText(bytes: number): string {
  if (bytes < MIB) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}

/** Local hours and minutes, two digits each; empty for an unreadable time. */
export function messageTime(createdAt: string): string {
  const t = new Date(createdAt);
  if (Number.isNaN(t.getTime())) return "";
  return `${String(t.getHours()).padStart(2, "0")}:${String(t.getMinutes()).padStart(2, "0")}`;
}

/** A modpack's name without a trailing ".zip" or ".mrpack", any case. */
export function modpackDisplayName(name: string): string {
  return name.replace(/\.(zip|mrpack)$/i, "");
}
