// For the unit tests of the social pages: a signed-in Ana against the
// stand-in backend (the client library's real requests answered from a
// route table), with the profile sync and the batch profile reads routed.

import { vi } from "vitest";

import { installMockBridge, type MockBridge } from "../foundation/mockBridge";

import { resetSocialClientForTests } from "./client/client";
import { setSocialConfigForTests } from "./client/config";
import { setCooldownDeadline } from "./client/errors";
import { SESSION_STORAGE_KEY } from "./client/nativeSessionStorage";
import type { KelvoAccount, SocialProfileRow } from "./client/players";
import { sessionFor, TEST_BACKEND_URL, TEST_PUBLISHABLE_KEY, TestBackend, testUser } from "./client/testBackend";

export const ANA_ID = "11111111-1111-4111-8111-111111111111";
export const BEN_ID = "22222222-2222-4222-8222-222222222222";
export const CAT_ID = "33333333-3333-4333-8333-333333333333";
export const DAN_ID = "44444444-4444-4444-8444-444444444444";

export const ANA_USER = testUser(ANA_ID, "ana@example.com", { user_metadata: { kelvo_username: "Ana" } });
export const ANA: KelvoAccount = { id: ANA_ID, username: "Ana", email: "ana@example.com" };

export function profileRow(userId: string, name: string, lastSeen: string = "2020-01-01T00:00:00Z"): SocialProfileRow {
  return { user_id: userId, minecraft_id: `kelvo:${userId}`, minecraft_name: name, last_seen: lastSeen } as SocialProfileRow;
}

/**
 * A fresh client and stand-in backend with Ana signed in; `profiles` answers
 * the batch reads of player profiles (filtered by the request's id list).
 */
export function signedInBackend(profiles: SocialProfileRow[] = []): TestBackend {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  localStorage.clear();
  setCooldownDeadline(0);
  resetSocialClientForTests();
  setSocialConfigForTests({ supabaseUrl: TEST_BACKEND_URL, publishableKey: TEST_PUBLISHABLE_KEY });
  const backend = new TestBackend()
    .on("GET", "/auth/v1/user", () => ({ body: ANA_USER }))
    .on("POST", "/rest/v1/rpc/social_sync_profile", () => ({ body: null }))
    .on("GET", "/rest/v1/social_profiles", (req) => {
      const ids = /^in\.\((.*)\)$/.exec(req.query.get("user_id") ?? "")?.[1];
      if (ids === undefined) return { body: { minecraft_id: `kelvo:${ANA_ID}` } };
      const wanted = new Set(ids.split(",").map((id) => id.replace(/"/g, "")));
      return { body: profiles.filter((p) => wanted.has(p.user_id)) };
    });
  vi.stubGlobal("fetch", backend.fetch);
  localStorage.setItem(SESSION_STORAGE_KEY, JSON.stringify(sessionFor(ANA_USER)));
  return backend;
}

export function endBackend(): void {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  setSocialConfigForTests(null);
}

export { TEST_BACKEND_URL };

/** The desktop app's bridge, with the native session store answering "nothing stored". */
export function desktopBridge(): MockBridge {
  return installMockBridge()
    .answer("load_social_auth_session", null)
    .answer("save_social_auth_session", null)
    .answer("clear_social_auth_session", null);
}
