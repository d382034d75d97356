import type { User } from "@supabase/supabase-js";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { setSocialConfigForTests } from "./config";
import { describeSocialError, isRateLimitError, setCooldownDeadline } from "./errors";
import { accountFromUser, toSocialPlayer } from "./players";
import { backendStorageUrl } from "./storageUrls";

const ID = "abcdef12-3456-4789-8abc-def012345678";

function user(email: string | null, meta: Record<string, unknown> = {}, extra: Partial<User> = {}): User {
  return {
    id: ID,
    aud: "authenticated",
    app_metadata: {},
    user_metadata: meta,
    created_at: "",
    ...(email === null ? {} : { email, email_confirmed_at: "2026-01-01T00:00:00Z" }),
    ...extra,
  } as User;
}

describe("accounts and players", () => {
  it.each([
    ["metadata name", user("x@y.z", { kelvo_username: "Mira_01" }), "Mira_01"],
    ["e-mail local part, cleaned", user("ana.b-c@y.z"), "anabc"],
    ["cut to 16", user("x@y.z", { kelvo_username: "abcdefghijklmnopqrstu" }), "abcdefghijklmnop"],
    ["too short after cleaning", user("a.b@y.z"), "Kelvoabcdef"],
    ["blank metadata name", user("bob@y.z", { kelvo_username: "  " }), "bob"],
  ])("names: %s", (_label, u, name) => {
    expect(accountFromUser(u)?.username).toBe(name);
  });

  it("gives no account for anonymous, address-less or unconfirmed users", () => {
    expect(accountFromUser(user("x@y.z", {}, { is_anonymous: true }))).toBeNull();
    expect(accountFromUser(user(null))).toBeNull();
    const { email_confirmed_at: _confirmed, ...unconfirmed } = user("x@y.z");
    expect(accountFromUser(unconfirmed as User)).toBeNull();
    expect(accountFromUser(user("x@y.z", { avatar_url: " https://p/a.png " }))).toEqual({
      id: ID,
      username: "Kelvoabcdef",
      email: "x@y.z",
      avatarUrl: "https://p/a.png",
    });
  });

  it("marks a player online for 90 seconds after their last activity", () => {
    const recent = new Date(Date.now() - 30_000).toISOString();
    const old = new Date(Date.now() - 91_000).toISOString();
    expect(toSocialPlayer({ user_id: "u", minecraft_id: "kelvo:u", minecraft_name: "U", last_seen: recent })).toEqual({
      userId: "u",
      kelvoId: "kelvo:u",
      kelvoName: "U",
      lastSeen: recent,
      online: true,
    });
    expect(toSocialPlayer({ user_id: "u", last_seen: old, avatar_url: "https://a" })).toMatchObject({ online: false, avatarUrl: "https://a" });
    expect(toSocialPlayer({ user_id: "u", last_seen: "yesterday" }).online).toBe(false);
  });
});

describe("failures as sentences", () => {
  afterEach(() => setCooldownDeadline(0));

  it.each<[string, unknown, string]>([
    ["a missing table", { code: "42P01", message: 'relation "public.social_profiles" does not exist' },
      "Kelvo Social is not installed in Supabase yet. Run supabase/social.sql once."],
    ["a missing function", { code: "PGRST202", message: "Could not find the function public.social_sync_profile" },
      "Kelvo Social is not installed in Supabase yet. Run supabase/social.sql once."],
    ["the chat bucket", { message: "Bucket not found" },
      "Chat storage is not ready yet. Run the updated supabase/social.sql once, then try the upload again."],
    ["an empty message", { message: " " }, "Kelvo Social returned an empty error. Check that supabase/social.sql was run completely."],
    ["a message", { message: "  Row rules refused.  " }, "Row rules refused."],
    ["a text", "  The disk is full. ", "The disk is full."],
    ["nothing useful", 42, "Kelvo Social could not complete this request."],
    ["a table name without a missing code", { code: "23505", message: "duplicate key in social_profiles" }, "duplicate key in social_profiles"],
  ])("%s", (_label, failure, sentence) => {
    expect(describeSocialError(failure)).toBe(sentence);
  });

  it("tells rate limits by status, code, message or cause, visiting each object once", () => {
    const loop: Record<string, unknown> = { message: "x" };
    loop.cause = loop;
    expect(isRateLimitError({ status: 429 })).toBe(true);
    expect(isRateLimitError({ code: "429" })).toBe(true);
    expect(isRateLimitError({ message: "x", error: { originalError: "Email rate limit exceeded" } })).toBe(true);
    expect(isRateLimitError(loop)).toBe(false);
    expect(isRateLimitError("fine")).toBe(false);
  });

  it("reads an empty failure as the cooldown while one runs, one minute at least", () => {
    setCooldownDeadline(Date.now() + 10_000);
    expect(describeSocialError({})).toBe(
      "Kelvo Social is cooling down after too many sign-in attempts. Kelvo will retry automatically in about 1 minute.",
    );
  });
});

describe("backend storage addresses", () => {
  beforeEach(() => setSocialConfigForTests({ supabaseUrl: "https://proj.supabase.co", publishableKey: "k" }));
  afterEach(() => setSocialConfigForTests(null));

  const base = "https://proj.supabase.co/storage/v1/object";
  it.each<[string, string, string[] | undefined, boolean]>([
    ["a public picture", `${base}/public/profile-images/u/avatar.png?v=1`, undefined, true],
    ["a signed attachment", `${base}/sign/chat-attachments/a/b.png?token=t`, ["chat-attachments"], true],
    ["another bucket than allowed", `${base}/sign/btd6-mod-submissions/a.zip?token=t`, ["chat-attachments"], false],
    ["another host", "https://evil.example/storage/v1/object/public/profile-images/u/a.png", undefined, false],
    ["a look-alike host", "https://proj.supabase.co.evil.example/storage/v1/object/public/p/a.png", undefined, false],
    ["plain http", "http://proj.supabase.co/storage/v1/object/public/profile-images/u/a.png", undefined, false],
    ["user information", "https://me@proj.supabase.co/storage/v1/object/public/profile-images/u/a.png", undefined, false],
    ["another port", "https://proj.supabase.co:8443/storage/v1/object/public/profile-images/u/a.png", undefined, false],
    ["a plain dot climb out of the bucket", `${base}/sign/chat-attachments/../../../rest/v1/x`, ["chat-attachments"], false],
    ["an encoded climb", `${base}/sign/chat-attachments/%2e%2e/btd6-mod-submissions/a.zip`, ["chat-attachments"], false],
    ["an encoded slash", `${base}/public/profile-images%2F..%2Fother/a.png`, undefined, false],
    ["not storage", "https://proj.supabase.co/rest/v1/social_profiles", undefined, false],
    ["no object", `${base}/public/profile-images`, undefined, false],
    ["a data address", "data:image/png;base64,AAAA", undefined, false],
    ["javascript", "javascript:alert(1)", undefined, false],
  ])("%s", (_label, address, buckets, ok) => {
    expect(backendStorageUrl(address, buckets ? { buckets } : {}) !== null).toBe(ok);
  });

  it("refuses everything without a configured backend", () => {
    setSocialConfigForTests({ supabaseUrl: "", publishableKey: "" });
    expect(backendStorageUrl(`${base}/public/profile-images/u/a.png`)).toBeNull();
  });
});
