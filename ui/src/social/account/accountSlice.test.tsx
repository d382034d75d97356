// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import { resetSocialClientForTests } from "../client/client";
import { setSocialConfigForTests } from "../client/config";
import { SESSION_STORAGE_KEY } from "../client/nativeSessionStorage";
import { sessionFor, TEST_BACKEND_URL, TEST_PUBLISHABLE_KEY, TestBackend, testUser } from "../client/testBackend";
import { kelvoAccountSlice } from "./accountSlice";

const ANA = testUser("11111111-1111-4111-8111-111111111111", "ana@example.com", { user_metadata: { kelvo_username: "Ana" } });
let backend: TestBackend;
let store: AppStore | null;
let userAnswer: { status: number; body: unknown };

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  localStorage.clear();
  store = null;
  resetSocialClientForTests();
  setSocialConfigForTests({ supabaseUrl: TEST_BACKEND_URL, publishableKey: TEST_PUBLISHABLE_KEY });
  userAnswer = { status: 200, body: ANA };
  backend = new TestBackend()
    .on("GET", "/auth/v1/user", () => userAnswer)
    .on("GET", "/rest/v1/social_profiles", () => ({ body: null }));
  vi.stubGlobal("fetch", backend.fetch);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  setSocialConfigForTests(null);
});

function Probe() {
  store = useAppStore();
  return null;
}
const SLICES = [kelvoAccountSlice];
function mount() {
  render(
    <AppStoreProvider slices={SLICES}>
      <Probe />
    </AppStoreProvider>,
  );
}

describe("the Kelvo account in the store", () => {
  it("keeps the previous account when a load fails, and a focus while signed out clears the error", async () => {
    localStorage.setItem(SESSION_STORAGE_KEY, JSON.stringify(sessionFor(ANA)));
    mount();
    await vi.waitFor(() => expect(store?.kelvoAccount?.username).toBe("Ana"));
    expect(store?.kelvoAuthBusy).toBe(false);

    userAnswer = { status: 500, body: { msg: "The auth service is down." } };
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(store?.kelvoAuthError).not.toBeNull());
    expect(store?.kelvoAccount?.username).toBe("Ana");

    // Signed out meanwhile (the session is gone): the next focus empties the account and the error.
    localStorage.removeItem(SESSION_STORAGE_KEY);
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(store?.kelvoAuthError).toBeNull());
    expect(store?.kelvoAccount).toBeNull();
  });

  it("answers false to a password change without an account and sends nothing", async () => {
    mount();
    await vi.waitFor(() => expect(store?.kelvoAuthBusy).toBe(false));
    expect(await store?.changeKelvoPassword("old-password", "new-password")).toBe(false);
    expect(backend.requests.filter((r) => r.path === "/auth/v1/token")).toHaveLength(0);
  });
});
