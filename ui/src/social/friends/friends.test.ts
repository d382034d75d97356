// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";

import type { TestBackend } from "../client/testBackend";
import { ANA, ANA_ID, BEN_ID, CAT_ID, DAN_ID, endBackend, profileRow, signedInBackend } from "../socialTestKit";
import {
  cancelFriendRequest,
  cleanPlayerQuery,
  loadFriendsSnapshot,
  removeFriend,
  respondToFriendRequest,
  searchPlayers,
  sendFriendRequest,
} from "./friends";

const now = () => new Date().toISOString();
let backend: TestBackend;

afterEach(endBackend);

describe("the friends snapshot", () => {
  it("lists online friends first, each group by name, leaves out players without a profile, and tells request directions", async () => {
    backend = signedInBackend([
      profileRow(BEN_ID, "ben"),
      profileRow(CAT_ID, "Zed", now()),
      profileRow(DAN_ID, "Abe", now()),
    ]);
    const GHOST = "55555555-5555-4555-8555-555555555555";
    backend
      .on("GET", "/rest/v1/friendships", () => ({
        body: [
          { id: "f1", member_a: ANA_ID, member_b: BEN_ID, created_at: "2026-01-03T00:00:00Z" },
          { id: "f2", member_a: CAT_ID, member_b: ANA_ID, created_at: "2026-01-02T00:00:00Z" },
          { id: "f3", member_a: DAN_ID, member_b: ANA_ID, created_at: "2026-01-01T00:00:00Z" },
          { id: "f4", member_a: ANA_ID, member_b: GHOST, created_at: "2026-01-01T00:00:00Z" },
        ],
      }))
      .on("GET", "/rest/v1/friend_requests", () => ({
        body: [
          { id: "r1", sender_id: CAT_ID, receiver_id: ANA_ID, created_at: "2026-01-05T00:00:00Z" },
          { id: "r2", sender_id: ANA_ID, receiver_id: BEN_ID, created_at: "2026-01-04T00:00:00Z" },
          { id: "r3", sender_id: GHOST, receiver_id: ANA_ID, created_at: "2026-01-03T00:00:00Z" },
        ],
      }));
    const snapshot = await loadFriendsSnapshot(ANA);
    expect(snapshot.currentUserId).toBe(ANA_ID);
    expect(snapshot.friends.map((f) => [f.kelvoName, f.friendshipId, f.online])).toEqual([
      ["Abe", "f3", true],
      ["Zed", "f2", true],
      ["ben", "f1", false],
    ]);
    expect(snapshot.friends[2]?.friendsSince).toBe("2026-01-03T00:00:00Z");
    expect(snapshot.requests.map((r) => [r.id, r.direction, r.player.kelvoName])).toEqual([
      ["r1", "incoming", "Zed"],
      ["r2", "outgoing", "ben"],
    ]);
    const read = backend.calls("GET", "/rest/v1/friendships")[0];
    expect(read?.query.get("select")).toBe("id,member_a,member_b,created_at");
    expect(read?.query.get("order")).toBe("created_at.desc");
  });

  it("fails with the backend's sentence when a table read fails", async () => {
    backend = signedInBackend();
    backend
      .on("GET", "/rest/v1/friendships", () => ({ status: 500, body: { message: "friendships are resting" } }))
      .on("GET", "/rest/v1/friend_requests", () => ({ body: [] }));
    await expect(loadFriendsSnapshot(ANA)).rejects.toThrow("friendships are resting");
  });
});

describe("the player search", () => {
  it.each([
    ["  Ab-c ", "Abc"],
    ["a", "a"],
    ["name_with_17_chars", "name_with_17_cha"],
    ["Ünï", "n"],
  ])("cleans %j to %j", (typed, cleaned) => {
    expect(cleanPlayerQuery(typed)).toBe(cleaned);
  });

  it("sends nothing for fewer than two characters", async () => {
    backend = signedInBackend();
    expect(await searchPlayers(ANA, "a-")).toEqual([]);
    expect(backend.requests).toEqual([]);
  });

  it("asks the search function, drops the signed-in player and uses the full profiles", async () => {
    backend = signedInBackend([{ ...profileRow(BEN_ID, "Ben"), avatar_url: "https://unit.supabase.co/storage/v1/object/public/profile-images/b/avatar.png" }]);
    backend.on("POST", "/rest/v1/rpc/social_search_players", () => ({
      body: [profileRow(ANA_ID, "Ana"), profileRow(BEN_ID, "Ben"), profileRow(CAT_ID, "Bea")],
    }));
    const players = await searchPlayers(ANA, "B-e");
    expect(backend.calls("POST", "/rest/v1/rpc/social_search_players")[0]?.body).toEqual({ p_query: "Be" });
    expect(players.map((p) => [p.userId, p.kelvoName, p.avatarUrl])).toEqual([
      [BEN_ID, "Ben", "https://unit.supabase.co/storage/v1/object/public/profile-images/b/avatar.png"],
      [CAT_ID, "Bea", undefined],
    ]);
  });

  it("falls back to a prefix match of the profiles when the backend lacks the search function", async () => {
    backend = signedInBackend([profileRow(BEN_ID, "b_n")]);
    backend.on("POST", "/rest/v1/rpc/social_search_players", () => ({
      status: 404,
      body: { code: "PGRST202", message: "Could not find the function public.social_search_players(p_query)" },
    }));
    backend.on("GET", "/rest/v1/social_profiles", (req) =>
      req.query.get("minecraft_name") ? { body: [profileRow(BEN_ID, "b_n")] } : undefined,
    );
    const players = await searchPlayers(ANA, "b_");
    const fallback = backend.calls("GET", "/rest/v1/social_profiles").find((r) => r.query.get("minecraft_name"));
    expect(fallback?.query.get("minecraft_name")).toBe("ilike.b\\_%");
    expect(fallback?.query.get("user_id")).toBe(`neq.${ANA_ID}`);
    expect(fallback?.query.get("limit")).toBe("8");
    expect(players.map((p) => p.kelvoName)).toEqual(["b_n"]);
  });

  it("passes other search failures on", async () => {
    backend = signedInBackend();
    backend.on("POST", "/rest/v1/rpc/social_search_players", () => ({ status: 400, body: { code: "P0001", message: "Too many searches." } }));
    await expect(searchPlayers(ANA, "Ben")).rejects.toThrow("Too many searches.");
  });
});

describe("the request operations", () => {
  it.each([
    ["send (trimmed name)", () => sendFriendRequest(ANA, "  Ben "), "social_send_friend_request", { p_minecraft_name: "Ben" }],
    ["accept", () => respondToFriendRequest(ANA, "r1", true), "social_respond_friend_request", { p_request_id: "r1", p_accept: true }],
    ["decline", () => respondToFriendRequest(ANA, "r1", false), "social_respond_friend_request", { p_request_id: "r1", p_accept: false }],
    ["cancel", () => cancelFriendRequest(ANA, "r2"), "social_cancel_friend_request", { p_request_id: "r2" }],
    ["remove", () => removeFriend(ANA, "f1"), "social_remove_friend", { p_friendship_id: "f1" }],
  ])("%s calls its procedure after the profile sync", async (_label, run, procedure, args) => {
    backend = signedInBackend();
    backend.on("POST", `/rest/v1/rpc/${procedure}`, () => ({ body: null }));
    await run();
    expect(backend.calls("POST", `/rest/v1/rpc/${procedure}`)[0]?.body).toEqual(args);
    const order = backend.requests.map((r) => r.path);
    expect(order.indexOf("/rest/v1/rpc/social_sync_profile")).toBeLessThan(order.indexOf(`/rest/v1/rpc/${procedure}`));
  });

  it("ending a friendship asks for the clean-up of its attachments, and a failed clean-up does not undo it", async () => {
    for (const status of [200, 503]) {
      backend = signedInBackend();
      backend
        .on("POST", "/rest/v1/rpc/social_remove_friend", () => ({ status: 204 }))
        .on("POST", "/functions/v1/social-cleanup", () => ({ status, body: status === 200 ? { pending: 0 } : { error: "down" } }));
      await removeFriend(ANA, "f1");
      const order = backend.requests.map((r) => r.path);
      expect(order.indexOf("/rest/v1/rpc/social_remove_friend")).toBeLessThan(order.indexOf("/functions/v1/social-cleanup"));
      endBackend();
    }
  });

  it("shows the backend's refusal as its sentence", async () => {
    backend = signedInBackend();
    backend.on("POST", "/rest/v1/rpc/social_send_friend_request", () => ({
      status: 400,
      body: { code: "P0001", message: "You are already friends." },
    }));
    await expect(sendFriendRequest(ANA, "Ben")).rejects.toThrow("You are already friends.");
  });
});
