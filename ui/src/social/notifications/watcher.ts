// The social notification watcher's steps: which new friend requests and
// messages become notifications, and the seen sets that remember them
// across restarts. Plain functions of their inputs; the component polls.

import type { NotificationInput } from "../../shell/feedback";
import { readStoredText, writeStoredText } from "../../foundation/storage";
import type { ChatMessage } from "../chat/chat";
import type { FriendsSnapshot } from "../friends/friends";

export const SEEN_REQUESTS_KEY = "kelvo-social.seen-requests.v1";
export const SEEN_MESSAGES_KEY = "kelvo-social.seen-messages.v1";
export const SEEN_LIMIT = 200;
export const WATCH_INTERVAL_MS = 12_000;

/** A stored seen set: a JSON list of texts; anything else reads as empty. */
export function readSeen(key: string): string[] {
  const text = readStoredText(key);
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string").slice(-SEEN_LIMIT) : [];
  } catch {
    return [];
  }
}

export function writeSeen(key: string, ids: readonly string[]): void {
  writeStoredText(key, JSON.stringify(ids.slice(-SEEN_LIMIT)));
}

function withIds(seen: readonly string[], ids: readonly string[]): string[] {
  const set = new Set(seen);
  const out = [...seen];
  for (const id of ids) {
    if (set.has(id)) continue;
    set.add(id);
    out.push(id);
  }
  return out.slice(-SEEN_LIMIT);
}

/** Incoming requests not seen yet: their notifications and the next seen set. */
export function requestStep(
  snapshot: FriendsSnapshot,
  seen: readonly string[],
): { notifications: NotificationInput[]; seen: string[] } {
  const known = new Set(seen);
  const fresh = snapshot.requests.filter((r) => r.direction === "incoming" && !known.has(r.id));
  return {
    notifications: fresh.map((r) => ({
      id: `social-request-${r.id}`,
      title: "New friend request",
      message: `${r.player.kelvoName} wants to be your friend.`,
      tone: "info",
      source: "social",
      action: { label: "Review request", modal: "socials", social: { tab: "requests" } },
    })),
    seen: withIds(seen, fresh.map((r) => r.id)),
  };
}

function messageText(message: ChatMessage): string {
  if (message.body !== "") return message.body;
  if (message.attachment?.kind === "modpack") return "Sent you a modpack.";
  if (message.attachment) return "Sent you an image.";
  return "";
}

/**
 * Messages of others not seen yet, oldest first. The first poll after a
 * start only marks what is there as seen.
 */
export function messageStep(
  recent: readonly ChatMessage[],
  seen: readonly string[],
  firstPoll: boolean,
): { notifications: NotificationInput[]; seen: string[] } {
  const others = recent.filter((m) => !m.mine);
  const known = new Set(seen);
  const fresh = firstPoll ? [] : others.filter((m) => !known.has(m.id)).reverse();
  return {
    notifications: fresh.map((m) => ({
      id: `social-message-${m.id}`,
      title: m.senderName ?? "Kelvo player",
      message: messageText(m),
      tone: "info",
      source: "social",
      action: { label: "Open chat", modal: "socials", social: { tab: "friends", friendshipId: m.friendshipId } },
    })),
    seen: withIds(seen, [...others].reverse().map((m) => m.id)),
  };
}
