import { describe, expect, it, vi } from "vitest";

const chat = vi.hoisted(() => ({
  loadConversation: vi.fn(async () => []),
  sendChatMessage: vi.fn(async () => undefined),
  sendModpackToFriend: vi.fn(async () => true),
  sendScreenshotFile: vi.fn(async () => true),
}));
const friends = vi.hoisted(() => ({
  cancelFriendRequest: vi.fn(async () => undefined),
  loadFriendsSnapshot: vi.fn(async () => ({ currentUserId: "u", friends: [], requests: [] })),
  removeFriend: vi.fn(async () => undefined),
  respondToFriendRequest: vi.fn(async () => undefined),
  searchPlayers: vi.fn(async () => []),
  sendFriendRequest: vi.fn(async () => undefined),
}));
vi.mock("../../social/chat/chat", () => chat);
vi.mock("../../social/friends/friends", () => friends);

import { SOCIAL_PAGES_OPERATIONS as ops } from "./socialPagesOperations";

describe("the client mod's social actions", () => {
  it("run the social pages' operations with the signed-in account and their arguments in the pages' order", async () => {
    const account = { id: "a1", username: "Ana", email: "ana@example.com" };
    const entry = { id: "pack-1", name: "Sky", version: "1.21.1", loader: "Fabric", status: "ready" } as never;
    await ops.sendModpackToFriend(account, entry, "f1");
    expect(chat.sendModpackToFriend).toHaveBeenLastCalledWith(account, "f1", entry);
    await ops.sendScreenshotFile(account, "f1", "/shots/a.png");
    expect(chat.sendScreenshotFile).toHaveBeenLastCalledWith(account, "f1", "/shots/a.png");
    await ops.sendChatMessage(account, "f1", "hi");
    expect(chat.sendChatMessage).toHaveBeenLastCalledWith(account, "f1", "hi");
    await ops.respondToFriendRequest(account, "r1", false);
    expect(friends.respondToFriendRequest).toHaveBeenLastCalledWith(account, "r1", false);
    await ops.loadFriendsSnapshot(account);
    expect(friends.loadFriendsSnapshot).toHaveBeenLastCalledWith(account);
  });
});
