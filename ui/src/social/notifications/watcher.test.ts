// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";

import type { ChatMessage } from "../chat/chat";
import type { FriendsSnapshot } from "../friends/friends";
import { messageStep, readSeen, requestStep, SEEN_MESSAGES_KEY, writeSeen } from "./watcher";

const player = (name: string) => ({ userId: `u-${name}`, kelvoId: `kelvo:${name}`, kelvoName: name, lastSeen: "", online: false });

function snapshot(): FriendsSnapshot {
  return {
    currentUserId: "me",
    friends: [],
    requests: [
      { id: "r1", direction: "incoming", player: player("Ben"), createdAt: "" },
      { id: "r2", direction: "outgoing", player: player("Cat"), createdAt: "" },
      { id: "r3", direction: "incoming", player: player("Dan"), createdAt: "" },
    ],
  };
}

function message(id: string, over: Partial<ChatMessage> = {}): ChatMessage {
  return { id, friendshipId: "f1", senderId: "ben", body: `hi ${id}`, attachment: null, createdAt: "", mine: false, senderName: "Ben", ...over };
}

beforeEach(() => localStorage.clear());

describe("friend request notifications", () => {
  it("notify each unseen incoming request once, with its review action", () => {
    const first = requestStep(snapshot(), ["r3"]);
    expect(first.notifications).toEqual([
      {
        id: "social-request-r1",
        title: "New friend request",
        message: "Ben wants to be your friend.",
        tone: "info",
        source: "social",
        action: { label: "Review request", modal: "socials", social: { tab: "requests" } },
      },
    ]);
    expect(first.seen).toEqual(["r3", "r1"]);
    expect(requestStep(snapshot(), first.seen).notifications).toEqual([]);
  });
});

describe("message notifications", () => {
  const recent = [
    message("m4", { mine: true }),
    message("m3", { body: "", attachment: { kind: "modpack", path: "p", name: "a.zip", mime: "x", size: 1, url: "" } }),
    message("m2", { body: "", attachment: { kind: "screenshot", path: "p", name: "a.png", mime: "x", size: 1, url: "" }, friendshipId: "f2" }),
    message("m1"),
  ];

  it("only marks what is there on the first poll after a start", () => {
    const step = messageStep(recent, [], true);
    expect(step.notifications).toEqual([]);
    expect(step.seen).toEqual(["m1", "m2", "m3"]);
  });

  it("then notifies others' new messages oldest first with the chat to open", () => {
    const step = messageStep(recent, ["m1"], false);
    expect(step.notifications.map((n) => [n.id, n.title, n.message, n.action?.social])).toEqual([
      ["social-message-m2", "Ben", "Sent you an image.", { tab: "friends", friendshipId: "f2" }],
      ["social-message-m3", "Ben", "Sent you a modpack.", { tab: "friends", friendshipId: "f1" }],
    ]);
    expect(step.notifications[0]?.action?.label).toBe("Open chat");
  });

  it("keeps the last 200 seen ids and reads a damaged store as empty", () => {
    writeSeen(SEEN_MESSAGES_KEY, Array.from({ length: 250 }, (_, i) => `id${i}`));
    const seen = readSeen(SEEN_MESSAGES_KEY);
    expect(seen).toHaveLength(200);
    expect(seen[0]).toBe("id50");
    localStorage.setItem(SEEN_MESSAGES_KEY, '{"not":"a list"}');
    expect(readSeen(SEEN_MESSAGES_KEY)).toEqual([]);
    localStorage.setItem(SEEN_MESSAGES_KEY, '["a", 3, "b"]');
    expect(readSeen(SEEN_MESSAGES_KEY)).toEqual(["a", "b"]);
  });
});
