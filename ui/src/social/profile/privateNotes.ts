// Private notes about other players: on this PC only, per signed-in account.

import { sanitizeText } from "./details";

export const NOTE_LIMIT = 1000;
const PREFIX = "kelvo-social.private-note.v1:";

export function noteKey(accountId: string, playerId: string): string {
  return `${PREFIX}${encodeURIComponent(accountId)}:${encodeURIComponent(playerId)}`;
}

function area(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readPrivateNote(accountId: string, playerId: string): string {
  try {
    return sanitizeText(area()?.getItem(noteKey(accountId, playerId)) ?? "", NOTE_LIMIT);
  } catch {
    return "";
  }
}

export function savePrivateNote(accountId: string, playerId: string, text: string): string {
  const storage = area();
  if (!storage) throw new Error("Private note storage is unavailable on this PC.");
  if (typeof text === "string" && text.length > NOTE_LIMIT) throw new Error("Private notes must be 1,000 characters or shorter.");
  const note = sanitizeText(text, NOTE_LIMIT);
  try {
    if (note === "") storage.removeItem(noteKey(accountId, playerId));
    else storage.setItem(noteKey(accountId, playerId), note);
  } catch {
    throw new Error("This private note could not be saved on this PC.");
  }
  return note;
}
