// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../../foundation/mockBridge";
import {
  ensureSocialSession,
  getSocialClient,
  loadSocialProfiles,
  resetSocialClientForTests,
  syncSocialProfile,
} from "./client";
import { setSocialConfigForTests } from "./config";
import { COOLDOWN_STORAGE_KEY, reloadCooldownForTests, setCooldownDeadline, socialCooldownRemaining } from "./errors";
import { NativeSessionStorage, SESSION_STORAGE_KEY } from "./nativeSessionStorage";
import { sessionFor, TEST_BACKEND_URL, TEST_PUBLISHABLE_KEY, TestBackend, testUser } from "./testBackend";

const ANA = testUser("11111111-1111-4111-8111-111111111111", "ana@example.com", {
  user_metadata: { kelvo_username: "Ana" },
});

let backend: TestBackend;
let bridge: MockBridge | null = null;

beforeEach(() => {
  // One client per test: the library's note about several clients is expected here.
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  localStorage.clear();
  setCooldownDeadline(0);
  resetSocialClientForTests();
  setSocialConfigForTests({ supabaseUrl: TEST_BACKEND_URL, publishableKey: TEST_PUBLISHABLE_KEY });
  backend = new TestBackend()
    .on("GET", "/auth/v1/user", () => ({ body: ANA }))
    .on("POST", "/rest/v1/rpc/social_sync_profile", () => ({ body: null }))
    .on("GET", "/rest/v1/social_profiles", () => ({ body: [] }));
  vi.stubGlobal("fetch", backend.fetch);
});

afterEach(() => {
  removeBridge();
  bridge = null;
  vi.unstubAllGlobals();
  setSocialConfigForTests(null);
});

function desktop(): MockBridge {
  bridge = installMockBridge()
    .answer("load_social_auth_session", null)
    .answer("save_social_auth_session", null)
    .answer("clear_social_auth_session", null);
  return bridge;
}

describe("the session storage", () => {
  it("copies the native session over local storage and mirrors writes and removals with protocol 2", async () => {
    const b = desktop().answer("load_social_auth_session", '{"access_token":"native","refresh_token":"r"}');
    localStorage.setItem(SESSION_STORAGE_KEY, '{"access_token":"old","refresh_token":"r"}');
    expect(await NativeSessionStorage.getItem(SESSION_STORAGE_KEY)).toBe('{"access_token":"native","refresh_token":"r"}');
    expect(localStorage.getItem(SESSION_STORAGE_KEY)).toBe('{"access_token":"native","refresh_token":"r"}');
    expect(b.lastCall("load_social_auth_session").args).toEqual({ protocol: 2 });

    await NativeSessionStorage.setItem(SESSION_STORAGE_KEY, "value");
    expect(b.lastCall("save_social_auth_session").args).toEqual({ payload: "value", protocol: 2 });
    await NativeSessionStorage.removeItem(SESSION_STORAGE_KEY);
    expect(localStorage.getItem(SESSION_STORAGE_KEY)).toBeNull();
    expect(b.lastCall("clear_social_auth_session").args).toEqual({ protocol: 2 });

    // Other keys stay in local storage only.
    await NativeSessionStorage.setItem(`${SESSION_STORAGE_KEY}-code-verifier`, "v");
    expect(b.calls("save_social_auth_session")).toHaveLength(1);
  });

  it("falls back to local storage when the native store fails or is absent, and never throws", async () => {
    const b = desktop().reject("load_social_auth_session", "The session file is unreadable.").reject("save_social_auth_session", "disk full");
    localStorage.setItem(SESSION_STORAGE_KEY, "local");
    expect(await NativeSessionStorage.getItem(SESSION_STORAGE_KEY)).toBe("local");
    await expect(NativeSessionStorage.setItem(SESSION_STORAGE_KEY, "next")).resolves.toBeUndefined();
    expect(localStorage.getItem(SESSION_STORAGE_KEY)).toBe("next");
    b.answer("load_social_auth_session", "");
    expect(await NativeSessionStorage.getItem(SESSION_STORAGE_KEY)).toBe("next");
    removeBridge();
    const before = b.sent.length;
    await NativeSessionStorage.setItem(SESSION_STORAGE_KEY, "browser");
    expect(await NativeSessionStorage.getItem(SESSION_STORAGE_KEY)).toBe("browser");
    expect(b.sent.length).toBe(before);
  });
});

describe("establishing a session", () => {
  it("asks the native store for a new session once and shares it", async () => {
    const b = desktop().answer("create_social_auth_session", sessionTokens());
    const [one, two] = await Promise.all([ensureSocialSession(), ensureSocialSession()]);
    expect(one.id).toBe(ANA.id);
    expect(two).toBe(one);
    expect(b.calls("create_social_auth_session")).toHaveLength(1);
    expect(b.lastCall("create_social_auth_session").args).toEqual({ supabaseUrl: TEST_BACKEND_URL, apiKey: TEST_PUBLISHABLE_KEY });
    // The client stored the session, and the native store got it too.
    expect(JSON.parse(localStorage.getItem(SESSION_STORAGE_KEY) ?? "{}").refresh_token).toBe("native-refresh");
    expect(JSON.parse(String(b.lastCall("save_social_auth_session").args.payload)).refresh_token).toBe("native-refresh");
    await ensureSocialSession();
    expect(b.calls("create_social_auth_session")).toHaveLength(1);
  });

  it("cools down for two minutes after a rate limit and fails at once meanwhile", async () => {
    const b = desktop().reject("create_social_auth_session", "Too many requests: try again later.");
    const message =
      "Kelvo Social is cooling down after too many sign-in attempts. Kelvo will retry automatically in about 2 minutes.";
    await expect(ensureSocialSession()).rejects.toThrow(message);
    expect(socialCooldownRemaining()).toBeGreaterThan(119_000);
    expect(Number(localStorage.getItem(COOLDOWN_STORAGE_KEY))).toBeGreaterThan(Date.now());
    await expect(ensureSocialSession()).rejects.toThrow(message);
    expect(b.calls("create_social_auth_session")).toHaveLength(1);
  });

  it("starts the cooldown on an empty failure, and ignores a past deadline stored at start", async () => {
    localStorage.setItem(COOLDOWN_STORAGE_KEY, String(Date.now() - 5000));
    reloadCooldownForTests();
    expect(socialCooldownRemaining()).toBe(0);
    const b = desktop().answer("create_social_auth_session", sessionTokens());
    await ensureSocialSession();
    expect(localStorage.getItem(COOLDOWN_STORAGE_KEY)).toBeNull();

    resetSocialClientForTests();
    localStorage.clear();
    b.reject("create_social_auth_session", {});
    await expect(ensureSocialSession()).rejects.toThrow("Kelvo Social is cooling down");
    expect(socialCooldownRemaining()).toBeGreaterThan(0);
  });

  it("signs in anonymously in a plain browser", async () => {
    const anonymous = testUser("22222222-2222-4222-8222-222222222222", null);
    backend.on("POST", "/auth/v1/signup", () => ({ body: sessionFor(anonymous) }));
    const user = await ensureSocialSession();
    expect(user.id).toBe(anonymous.id);
    expect(backend.calls("POST", "/auth/v1/signup")).toHaveLength(1);
  });

  it("fails without a configured backend", async () => {
    setSocialConfigForTests({ supabaseUrl: TEST_BACKEND_URL, publishableKey: "" });
    await expect(getSocialClient()).rejects.toThrow("Kelvo Social is not configured. Add the Supabase environment values first.");
  });
});

function sessionTokens() {
  const s = sessionFor(ANA);
  return { accessToken: s.access_token, refreshToken: "native-refresh" };
}

async function signedIn(): Promise<void> {
  localStorage.setItem(SESSION_STORAGE_KEY, JSON.stringify(sessionFor(ANA)));
}

describe("the profile sync", () => {
  const account = { id: String(ANA.id), username: "Ana", email: "ana@example.com" };

  it("runs once for concurrent callers, not again within 45 seconds, and at once for a new name", async () => {
    await signedIn();
    backend.on("GET", "/rest/v1/social_profiles", () => ({ body: { minecraft_id: "kelvo:stored" } }));
    await Promise.all([syncSocialProfile(account), syncSocialProfile(account)]);
    const rpc = backend.calls("POST", "/rest/v1/rpc/social_sync_profile");
    expect(rpc).toHaveLength(1);
    expect(rpc[0]?.body).toEqual({ p_minecraft_id: "kelvo:stored", p_minecraft_name: "Ana" });
    await syncSocialProfile(account);
    expect(backend.calls("POST", "/rest/v1/rpc/social_sync_profile")).toHaveLength(1);
    await syncSocialProfile({ ...account, username: "ANA" });
    expect(backend.calls("POST", "/rest/v1/rpc/social_sync_profile")).toHaveLength(1);
    await syncSocialProfile({ ...account, username: "Anna" });
    expect(backend.calls("POST", "/rest/v1/rpc/social_sync_profile")).toHaveLength(2);
  });

  it("writes kelvo:<account id> for a new row, and tries again after a failure", async () => {
    await signedIn();
    backend.on("GET", "/rest/v1/social_profiles", () => ({ status: 406, body: { code: "PGRST116", message: "none" } }));
    backend.on("GET", "/rest/v1/social_profiles", () => ({ body: null, status: 200 }));
    let fail = true;
    backend.on("POST", "/rest/v1/rpc/social_sync_profile", () =>
      fail ? { status: 404, body: { code: "PGRST202", message: "Could not find the function public.social_sync_profile" } } : { body: null },
    );
    await expect(syncSocialProfile(account)).rejects.toMatchObject({ code: "PGRST202" });
    fail = false;
    await syncSocialProfile(account);
    const rpc = backend.calls("POST", "/rest/v1/rpc/social_sync_profile");
    expect(rpc).toHaveLength(2);
    expect(rpc[1]?.body).toEqual({ p_minecraft_id: `kelvo:${account.id}`, p_minecraft_name: "Ana" });
  });

  it("refuses a session that is not a signed-in Kelvo account", async () => {
    await expect(syncSocialProfile(account)).rejects.toThrow("Sign in to your Kelvo account to use community features.");
    expect(backend.calls("POST", "/rest/v1/rpc/social_sync_profile")).toHaveLength(0);
  });
});

describe("loading profiles", () => {
  it("reads distinct ids in one query and repeats it without pictures on an older backend", async () => {
    expect((await loadSocialProfiles([])).size).toBe(0);
    expect(backend.requests).toHaveLength(0);
    backend.on("GET", "/rest/v1/social_profiles", (req) =>
      req.query.get("select")?.includes("avatar_url")
        ? { status: 400, body: { code: "42703", message: "column social_profiles.avatar_url does not exist" } }
        : { body: [{ user_id: "a", minecraft_name: "A" }, { user_id: "b", minecraft_name: "B" }] },
    );
    const rows = await loadSocialProfiles(["a", "b", "a"]);
    expect([...rows.keys()]).toEqual(["a", "b"]);
    const reads = backend.calls("GET", "/rest/v1/social_profiles");
    expect(reads).toHaveLength(2);
    expect(reads[0]?.query.get("user_id")).toBe("in.(a,b)");
  });
});
