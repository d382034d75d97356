// @vitest-environment jsdom
// The community catalogue against the social backend's test routes and the
// mock bridge: approved rows with their creators and signed icons, and an
// install that hands the back end a signed address and the row's SHA-256,
// counts the install and adds the mod to the target modpack.
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { replyLast, settle } from "../../foundation/pageTestKit";
import { resetSocialClientForTests } from "../../social/client/client";
import { setSocialConfigForTests } from "../../social/client/config";
import { sessionFor, TEST_BACKEND_URL, TEST_PUBLISHABLE_KEY, TestBackend, testUser } from "../../social/client/testBackend";
import { type AppStore, AppStoreProvider, type StoreSlice, useAppStore } from "../../shell/AppStore";
import { Btd6CommunityPage } from "./Btd6CommunityPage";
import { Btd6ModerationSection } from "./Btd6ModerationSection";
import { MODPACKS_KEY, type Btd6Modpack } from "./modpacks";

const ANA_ID = "11111111-1111-4111-8111-111111111111";
const ANA = testUser(ANA_ID, "ana@example.com", { user_metadata: { kelvo_username: "Ana" } });
const account = { id: ANA_ID, username: "Ana", email: "ana@example.com" };
const SHA = "b".repeat(64);
const ROW = {
  id: "9d7e0c3a-1111-4111-8111-000000000001",
  owner_id: "22222222-2222-4222-8222-222222222222",
  display_name: "Speed Boost",
  description: null,
  version: null,
  file_name: "SpeedBoost.dll",
  storage_path: "22222222-2222-4222-8222-222222222222/abc-SpeedBoost.dll",
  icon_storage_path: "22222222-2222-4222-8222-222222222222/def-icon.png",
  sha256: SHA,
  size_bytes: 2048,
  risk_signals: null,
  status: "approved",
  download_count: 3,
  created_at: "2026-12-01T00:00:00Z",
};

let bridge: MockBridge;
let backend: TestBackend;
let store: AppStore | null = null;
function Probe() {
  store = useAppStore();
  return null;
}
const signedIn: StoreSlice = () => ({ kelvoAccount: account, kelvoLoggedIn: true });

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  localStorage.clear();
  resetSocialClientForTests();
  setSocialConfigForTests({ supabaseUrl: TEST_BACKEND_URL, publishableKey: TEST_PUBLISHABLE_KEY });
  backend = new TestBackend()
    .on("GET", "/auth/v1/user", () => ({ body: ANA }))
    .on("POST", "/rest/v1/rpc/social_sync_profile", () => ({ body: null }))
    .on("GET", "/rest/v1/social_profiles", (req) =>
      req.query.get("select")?.includes("minecraft_name")
        ? { body: [{ user_id: ROW.owner_id, minecraft_name: "Quincy" }] }
        : { body: null },
    )
    .on("GET", "/rest/v1/btd6_mod_submissions", () => ({ body: [ROW] }))
    .on("POST", `/storage/v1/object/sign/btd6-mod-submissions/${ROW.icon_storage_path}`, () => ({
      body: { signedURL: `/object/sign/btd6-mod-submissions/${ROW.icon_storage_path}?token=i` },
    }))
    .on("POST", `/storage/v1/object/sign/btd6-mod-submissions/${ROW.storage_path}`, () => ({
      body: { signedURL: `/object/sign/btd6-mod-submissions/${ROW.storage_path}?token=d` },
    }))
    .on("POST", "/rest/v1/rpc/kelvo_record_btd6_download", () => ({ body: null }));
  vi.stubGlobal("fetch", backend.fetch);
  bridge = installMockBridge()
    .answer("plugin:event|unlisten", null)
    .answer("load_social_auth_session", JSON.stringify(sessionFor(ANA)))
    .answer("save_social_auth_session", null)
    .answer("detect_btd6_installation", {
      installed: true,
      appId: "960090",
      installDir: "/g",
      executablePath: "/g/BloonsTD6.exe",
      buildId: "1",
      melonLoaderReady: true,
      modHelperInstalled: true,
      securityScannerAvailable: true,
      securityScannerName: "ClamAV",
      enabledModCount: 0,
    })
    .answer("list_btd6_mods", []);
  const pack: Btd6Modpack = {
    id: "p",
    name: "Monkeys",
    iconDataUrl: null,
    modFileNames: [],
    createdAt: "2026-01-01T00:00:00.000Z",
    updatedAt: "2026-01-01T00:00:00.000Z",
  };
  localStorage.setItem(MODPACKS_KEY, JSON.stringify([pack]));
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.unstubAllGlobals();
  setSocialConfigForTests(null);
  store = null;
});

async function until(check: () => boolean) {
  for (let i = 0; i < 100 && !check(); i++) await settle();
}

describe("community catalogue", () => {
  it("lists approved rows with creator and signed icon, and installs one into the target modpack", async () => {
    render(
      <AppStoreProvider slices={[signedIn]}>
        <Probe />
        <Btd6CommunityPage mode="catalogue" />
      </AppStoreProvider>,
    );
    await until(() => screen.queryByRole("list", { name: "Community mods" }) !== null);
    const query = backend.calls("GET", "/rest/v1/btd6_mod_submissions")[0]!.query;
    expect(query.get("status")).toBe("eq.approved");
    expect(query.get("order")).toBe("download_count.desc,created_at.desc");
    const row = within(screen.getByRole("list", { name: "Community mods" })).getByRole("listitem");
    expect(within(row).getByText("by Quincy")).toBeTruthy();
    expect(within(row).getByText("v1.0.0")).toBeTruthy();
    expect(within(row).getByText("Community BTD6 mod approved for the Kelvo catalog.")).toBeTruthy();
    expect(row.querySelector("img")?.getAttribute("src")).toContain(`btd6-mod-submissions/${ROW.icon_storage_path}?token=i`);
    const install = within(row).getByRole("button", { name: "INSTALL" });
    expect(install.getAttribute("title")).toBe("Install Speed Boost into Monkeys");
    fireEvent.click(install);
    await until(() => bridge.calls("install_btd6_community_mod").length > 0);
    const args = bridge.lastCall("install_btd6_community_mod").args as Record<string, unknown>;
    expect(args).toMatchObject({ fileName: "SpeedBoost.dll", expectedSha256: SHA, enabled: false });
    expect(String(args.signedUrl)).toContain(`${TEST_BACKEND_URL}/storage/v1/object/sign/btd6-mod-submissions/${ROW.storage_path}?token=d`);
    expect(backend.calls("POST", `/storage/v1/object/sign/btd6-mod-submissions/${ROW.storage_path}`)[0]!.body).toEqual({ expiresIn: 600 });
    bridge.answer("list_btd6_mods", [
      { fileName: "SpeedBoost.dll.disabled", displayName: "SpeedBoost", path: "/g/Mods/SpeedBoost.dll.disabled", enabled: false, required: false, sizeBytes: 2048, sha256: SHA, scanStatus: "passed", riskSignals: [] },
    ]);
    await replyLast(bridge, "install_btd6_community_mod", true, null);
    await until(() => store!.toasts.some((t) => t.title === "Modpack updated"));
    expect(backend.calls("POST", "/rest/v1/rpc/kelvo_record_btd6_download")[0]!.body).toEqual({ p_submission_id: ROW.id });
    expect(store!.toasts.find((t) => t.title === "Modpack updated")?.message).toBe("Speed Boost is now available in Monkeys.");
    expect(JSON.parse(localStorage.getItem(MODPACKS_KEY)!)[0].modFileNames).toEqual(["SpeedBoost.dll"]);
    await until(() => within(row).queryByRole("button", { name: "INSTALLED" }) !== null);
    expect(within(row).getByRole("button", { name: "INSTALLED" })).toBeTruthy();
  });
});

describe("moderation", () => {
  const mount = () =>
    render(
      <AppStoreProvider slices={[signedIn]}>
        <Probe />
        <Btd6ModerationSection />
      </AppStoreProvider>,
    );

  it("an account the backend refuses sees no section and loads no queue", async () => {
    backend.on("POST", "/rest/v1/rpc/kelvo_is_btd6_moderator", () => ({ body: false }));
    const { container } = mount();
    await until(() => backend.calls("POST", "/rest/v1/rpc/kelvo_is_btd6_moderator").length > 0);
    await settle();
    expect(container.querySelector(".btd6-moderation")).toBeNull();
    expect(backend.calls("GET", "/rest/v1/btd6_mod_submissions")).toEqual([]);
  });

  it("a moderator sees every row and approves a pending one; a refused update is a failure", async () => {
    backend
      .on("POST", "/rest/v1/rpc/kelvo_is_btd6_moderator", () => ({ body: true }))
      .on("GET", "/rest/v1/btd6_mod_submissions", () => ({ body: [{ ...ROW, status: "pending", risk_signals: ["network"] }] }))
      .on("PATCH", "/rest/v1/btd6_mod_submissions", () => ({ body: [] }));
    mount();
    await until(() => screen.queryByText("1 submission(s) waiting for review.") !== null);
    expect(screen.getByText("v1.0.0 · 0.0 MB · SHA bbbbbbbbbb… · 1 warning(s)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Approve" }));
    await until(() => store!.toasts.length > 0);
    expect(store!.toasts[0]).toMatchObject({ title: "Moderation failed", message: "The backend did not accept this approval." });
    backend.on("PATCH", "/rest/v1/btd6_mod_submissions", () => ({ body: [{ id: ROW.id }] }));
    fireEvent.click(screen.getByRole("button", { name: "Approve" }));
    await until(() => store!.toasts.some((t) => t.title === "BTD6 mod approved"));
    const patch = backend.calls("PATCH", "/rest/v1/btd6_mod_submissions").at(-1)!;
    expect(patch.query.get("id")).toBe(`eq.${ROW.id}`);
    expect(patch.body).toMatchObject({ status: "approved" });
    expect(typeof (patch.body as { reviewed_at?: unknown }).reviewed_at).toBe("string");
  });
});
