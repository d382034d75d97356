// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetSocialClientForTests } from "../client/client";
import { setSocialConfigForTests } from "../client/config";
import { setCooldownDeadline } from "../client/errors";
import { SESSION_STORAGE_KEY } from "../client/nativeSessionStorage";
import { fakeJwt, sessionFor, TEST_BACKEND_URL, TEST_PUBLISHABLE_KEY, TestBackend, testUser } from "../client/testBackend";
import {
  changeKelvoPassword,
  loadCurrentKelvoAccount,
  requestKelvoCode,
  resendKelvoCode,
  verifyKelvoCode,
} from "./kelvoLogin";

const ID = "11111111-1111-4111-8111-111111111111";
const CHALLENGE = { challengeId: "c1", challengeSecret: "s1", email: "ana@example.com", retryAt: 0 };

let backend: TestBackend;
let verifiedUser: Record<string, unknown>;

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  localStorage.clear();
  setCooldownDeadline(0);
  resetSocialClientForTests();
  setSocialConfigForTests({ supabaseUrl: TEST_BACKEND_URL, publishableKey: TEST_PUBLISHABLE_KEY });
  verifiedUser = testUser(ID, "Ana@Example.com", { user_metadata: { kelvo_username: "Ana" } });
  backend = new TestBackend()
    .on("POST", "/functions/v1/kelvo-login", (req) => {
      const body = req.body as Record<string, unknown>;
      if (body.action === "verify") return { body: { accessToken: fakeJwt(ID), refreshToken: "r1" } };
      return { body: { challengeId: "c2", challengeSecret: "s2", email: body.email ?? "ana@example.com", retryAt: 1234 } };
    })
    .on("GET", "/auth/v1/user", () => ({ body: verifiedUser }))
    .on("POST", "/auth/v1/logout", () => new Response(null, { status: 204 }))
    .on("GET", "/rest/v1/social_profiles", () => ({ body: null }))
    .on("POST", "/rest/v1/rpc/social_sync_profile", () => ({ body: null }));
  vi.stubGlobal("fetch", backend.fetch);
});

afterEach(() => {
  vi.unstubAllGlobals();
  setSocialConfigForTests(null);
});

const loginCalls = () => backend.calls("POST", "/functions/v1/kelvo-login");

describe("asking for a code", () => {
  it.each<[string, Parameters<typeof requestKelvoCode>[0], string]>([
    ["no at sign", { mode: "signin", email: "ana.example.com", password: "12345678" }, "Enter a valid email address."],
    ["a space", { mode: "signin", email: "an a@example.com", password: "12345678" }, "Enter a valid email address."],
    ["7 characters", { mode: "signin", email: "ana@example.com", password: "1234567" }, "Enter your password (8–512 characters)."],
    ["513 characters", { mode: "signin", email: "ana@example.com", password: "x".repeat(513) }, "Enter your password (8–512 characters)."],
    ["a short name", { mode: "register", email: "ana@example.com", password: "12345678", username: "ab" }, "Kelvo names must be 3–16 characters and use only letters, numbers, or underscores."],
    ["a name with a dash", { mode: "register", email: "ana@example.com", password: "12345678", username: "an-a" }, "Kelvo names must be 3–16 characters and use only letters, numbers, or underscores."],
  ])("refuses %s without a request", async (_label, request, sentence) => {
    await expect(requestKelvoCode(request)).rejects.toThrow(sentence);
    expect(loginCalls()).toHaveLength(0);
  });

  it("sends the trimmed, lower-cased address with the publishable key, and the name only when registering", async () => {
    const challenge = await requestKelvoCode({ mode: "register", email: "  Ana@Example.COM ", password: "12345678", username: " Ana_01 " });
    expect(challenge).toEqual({ challengeId: "c2", challengeSecret: "s2", email: "ana@example.com", retryAt: 1234 });
    const call = loginCalls()[0];
    expect(call?.body).toEqual({ action: "request", mode: "register", email: "ana@example.com", password: "12345678", username: "Ana_01" });
    expect(call?.headers.get("apikey")).toBe(TEST_PUBLISHABLE_KEY);
    await requestKelvoCode({ mode: "signin", email: "ana@example.com", password: "12345678", username: "ignored" });
    expect(loginCalls()[1]?.body).not.toHaveProperty("username");
  });

  it("shows the function's own sentence, else a fixed one, and a body that is not JSON as its parse failure", async () => {
    backend.on("POST", "/functions/v1/kelvo-login", () => ({ status: 429, body: { error: "Wait a moment before asking for a new code." } }));
    await expect(resendKelvoCode(CHALLENGE)).rejects.toThrow("Wait a moment before asking for a new code.");
    backend.on("POST", "/functions/v1/kelvo-login", () => ({ status: 500, body: { error: 5 } }));
    await expect(resendKelvoCode(CHALLENGE)).rejects.toThrow("Kelvo sign-in is unavailable.");
    backend.on("POST", "/functions/v1/kelvo-login", () => new Response("<html>", { status: 200 }));
    await expect(resendKelvoCode(CHALLENGE)).rejects.toThrow(SyntaxError);
    await expect(resendKelvoCode({ ...CHALLENGE, challengeSecret: "" })).rejects.toThrow("Start sign-in again.");
  });
});

describe("verifying the code", () => {
  it("sends eight digits typed with a space, and accepts an address differing only in case", async () => {
    const account = await verifyKelvoCode(CHALLENGE, "1234 5678");
    expect(loginCalls()[0]?.body).toEqual({ action: "verify", challengeId: "c1", challengeSecret: "s1", code: "12345678" });
    expect(account).toEqual({ id: ID, username: "Ana", email: "Ana@Example.com" });
    expect(JSON.parse(localStorage.getItem(SESSION_STORAGE_KEY) ?? "{}").refresh_token).toBe("r1");
    expect(backend.calls("POST", "/rest/v1/rpc/social_sync_profile")).toHaveLength(1);
  });

  it("refuses seven digits without a request", async () => {
    await expect(verifyKelvoCode(CHALLENGE, "1234567")).rejects.toThrow("Enter the eight-digit code.");
    expect(loginCalls()).toHaveLength(0);
  });

  it.each([
    ["another address", () => (verifiedUser = testUser(ID, "mallory@example.com"))],
    ["an unconfirmed address", () => (verifiedUser = { ...testUser(ID, "ana@example.com"), email_confirmed_at: null })],
  ])("signs %s out on this device and refuses it", async (_label, arrange) => {
    arrange();
    await expect(verifyKelvoCode(CHALLENGE, "12345678")).rejects.toThrow("The verified account did not match this sign-in.");
    const logout = backend.calls("POST", "/auth/v1/logout");
    expect(logout).toHaveLength(1);
    expect(logout[0]?.query.get("scope")).toBe("local");
    expect(localStorage.getItem(SESSION_STORAGE_KEY)).toBeNull();
  });

  it("refuses an answer without both tokens", async () => {
    backend.on("POST", "/functions/v1/kelvo-login", () => ({ body: { accessToken: "a" } }));
    await expect(verifyKelvoCode(CHALLENGE, "12345678")).rejects.toThrow("No verified session returned.");
  });
});

describe("the account", () => {
  function signedIn() {
    localStorage.setItem(SESSION_STORAGE_KEY, JSON.stringify(sessionFor(verifiedUser)));
  }
  const account = { id: ID, username: "Ana", email: "ana@example.com" };

  it("loads the signed-in account with the profile row's picture, and none without a session", async () => {
    expect(await loadCurrentKelvoAccount()).toBeNull();
    signedIn();
    backend.on("GET", "/rest/v1/social_profiles", () => ({ body: { avatar_url: " https://unit.supabase.co/storage/v1/object/public/profile-images/a.png " } }));
    expect(await loadCurrentKelvoAccount()).toEqual({
      id: ID,
      username: "Ana",
      email: "Ana@Example.com",
      avatarUrl: "https://unit.supabase.co/storage/v1/object/public/profile-images/a.png",
    });
  });

  it.each<[string, string, string, string]>([
    ["a short new password", "current-pw", "short", "Your password must contain at least 8 characters."],
    ["no current password", "", "new-password", "Enter your current password first."],
    ["the same password", "same-password", "same-password", "Choose a new password that differs from the current password."],
  ])("refuses %s without a request", async (_label, current, next, sentence) => {
    await expect(changeKelvoPassword(account, current, next)).rejects.toThrow(sentence);
    expect(backend.requests).toHaveLength(0);
  });

  it("tells a wrong current password and a rate limit apart, and changes a confirmed one", async () => {
    signedIn();
    backend.on("POST", "/auth/v1/token", () => ({ status: 400, body: { error_code: "invalid_credentials", msg: "Invalid login credentials" } }));
    await expect(changeKelvoPassword(account, "wrong-password", "new-password")).rejects.toThrow("The current password is incorrect.");
    backend.on("POST", "/auth/v1/token", () => ({ status: 429, body: { error_code: "over_request_rate_limit", msg: "Request rate limit reached" } }));
    await expect(changeKelvoPassword(account, "wrong-password", "new-password")).rejects.toThrow("Kelvo Social is cooling down");
    backend.on("POST", "/auth/v1/token", () => ({ body: sessionFor(verifiedUser) }));
    backend.on("PUT", "/auth/v1/user", () => ({ body: verifiedUser }));
    await expect(changeKelvoPassword(account, "right-password", "new-password")).resolves.toBe(true);
    expect(backend.calls("PUT", "/auth/v1/user")[0]?.body).toMatchObject({ password: "new-password" });
    await expect(changeKelvoPassword({ ...account, id: "someone-else" }, "right-password", "new-password")).rejects.toThrow(
      "The confirmed account does not match the active Kelvo account.",
    );
  });
});
