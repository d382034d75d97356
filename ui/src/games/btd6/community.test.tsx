// @vitest-environment jsdom
// The community catalogue against the social backend's test routes and the
// mock bridge: approved rows with their creators and signed icons, and an
// install that hands the back end a signed address and the row's SHA-256,
// counts the install and adds the mod to the target modpack.
import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { replyLast, settle } from "../../foundation/pageTestKit";
import { resetSocialClientForTests } from "../../social/client/client";
import { setSocialConfigForTests } from "../../social/client/config";
import { sessionFor, TEST_BACKEND_URL, TEST_PUBLISHABLE_KEY, TestBackend, testUser } from "../../social/client/testBackend";
import { type AppStore, type StoreSlice } from "../../shell/AppStore";
import { Btd6CommunityPage } from "./Btd6CommunityPage";
import { Btd6ModerationSection } from "./Btd6ModerationSection";
import { SettingsPage } from "../../shell/SettingsPage";
import "./register";
import { MODPACKS_KEY, type Btd6Modpack } from "./modpacks";
import { safeDllName, safeIconName } from "./submissions";
import { getSocialClient } from "../../social/client/client";
import { mountInStore } from "../common/pageTestKit";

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

/** Renders `page` for the signed-in Ana, the store seen through `store`. */
function renderSignedIn(page: ReactElement) {
  return mountInStore(page, (s) => (store = s), [signedIn]);
}

/** The community catalogue, once its list shows. */
async function openCatalogue() {
  renderSignedIn(<Btd6CommunityPage mode="catalogue" />);
  await until(() => screen.queryByRole("list", { name: "Community mods" }) !== null);
}

describe("community catalogue", () => {
  it("lists approved rows with creator and signed icon, and installs one into the target modpack", async () => {
    await openCatalogue();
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

describe("community catalogue, a signed icon that does not load", () => {
  it("shows the kit's placeholder in the icon's place, not a broken picture", async () => {
    await openCatalogue();
    const row = within(screen.getByRole("list", { name: "Community mods" })).getByRole("listitem");
    const img = row.querySelector("img.btd6-mod-icon");
    expect(img).not.toBeNull();
    fireEvent.error(img!);
    expect(row.querySelector("img")).toBeNull();
    expect(row.querySelector(".btd6-mod-icon.kit-picture-placeholder")).not.toBeNull();
  });
});

describe("community catalogue, a file already there", () => {
  it("only adds the name to the target when the local copy has the row's SHA-256: no download, no count", async () => {
    bridge.answer("list_btd6_mods", [
      { fileName: "SpeedBoost.dll.disabled", displayName: "SpeedBoost", path: "/g/Mods/SpeedBoost.dll.disabled", enabled: false, required: false, sizeBytes: 2048, sha256: SHA.toUpperCase(), scanStatus: "passed", riskSignals: [] },
    ]);
    await openCatalogue();
    const row = within(screen.getByRole("list", { name: "Community mods" })).getByRole("listitem");
    await until(() => within(row).queryByRole("button", { name: "INSTALL" })?.hasAttribute("disabled") === false);
    fireEvent.click(within(row).getByRole("button", { name: "INSTALL" }));
    await until(() => store!.toasts.some((t) => t.title === "Modpack updated"));
    expect(bridge.calls("install_btd6_community_mod")).toEqual([]);
    expect(backend.calls("POST", "/rest/v1/rpc/kelvo_record_btd6_download")).toEqual([]);
    expect(backend.calls("POST", `/storage/v1/object/sign/btd6-mod-submissions/${ROW.storage_path}`)).toEqual([]);
    expect(JSON.parse(localStorage.getItem(MODPACKS_KEY)!)[0].modFileNames).toEqual(["SpeedBoost.dll"]);
    await until(() => within(row).queryByRole("button", { name: "INSTALLED" }) !== null);
    expect(within(row).getByRole("button", { name: "INSTALLED" }).getAttribute("title")).toBe("Open Monkeys");
  });
});

describe("moderation", () => {
  const mount = () => renderSignedIn(<Btd6ModerationSection />);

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
      .on("POST", "/functions/v1/btd6-submissions", () => ({ body: { sha256: ROW.sha256, sizeBytes: ROW.size_bytes } }))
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
    expect(backend.calls("POST", "/functions/v1/btd6-submissions").at(-1)?.body).toEqual({ action: "check", storagePath: ROW.storage_path });
  });

  it("approves only the file whose digest the list showed, as the backend computed it from storage", async () => {
    backend
      .on("POST", "/rest/v1/rpc/kelvo_is_btd6_moderator", () => ({ body: true }))
      .on("GET", "/rest/v1/btd6_mod_submissions", () => ({ body: [{ ...ROW, status: "pending" }] }))
      .on("POST", "/functions/v1/btd6-submissions", () => ({ body: { sha256: "c".repeat(64), sizeBytes: ROW.size_bytes } }))
      .on("PATCH", "/rest/v1/btd6_mod_submissions", () => ({ body: [{ id: ROW.id }] }));
    mount();
    await until(() => screen.queryByRole("button", { name: "Approve" }) !== null);
    fireEvent.click(screen.getByRole("button", { name: "Approve" }));
    await until(() => store!.toasts.length > 0);
    expect(store!.toasts[0]).toMatchObject({
      title: "Moderation failed",
      message: "This mod's file changed since the list was loaded. Refresh and review it again.",
    });
    backend.on("POST", "/functions/v1/btd6-submissions", () => ({ status: 404, body: { error: "The submission's file is missing from storage." } }));
    fireEvent.click(screen.getByRole("button", { name: "Approve" }));
    await until(() => store!.toasts.length > 1);
    expect(store!.toasts[1]).toMatchObject({ title: "Moderation failed", message: "The submission's file is missing from storage." });
    expect(backend.calls("PATCH", "/rest/v1/btd6_mod_submissions")).toEqual([]);
  });
});

describe("moderation, deleting", () => {
  it("removes the DLL and icon objects before the row, and keeps the row when the bucket refuses", async () => {
    const pending = { ...ROW, status: "pending" };
    let refuse = true;
    backend
      .on("POST", "/rest/v1/rpc/kelvo_is_btd6_moderator", () => ({ body: true }))
      .on("GET", "/rest/v1/btd6_mod_submissions", () => ({ body: [pending] }))
      .on("DELETE", "/storage/v1/object/btd6-mod-submissions", () =>
        refuse ? { status: 403, body: { statusCode: "403", error: "Unauthorized", message: "new row violates row-level security policy" } } : { body: [] },
      )
      .on("DELETE", "/rest/v1/btd6_mod_submissions", () => ({ status: 204 }));
    renderSignedIn(<Btd6ModerationSection />);
    await until(() => screen.queryByRole("button", { name: "Delete" }) !== null);
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await until(() => store!.toasts.length > 0);
    expect(store!.toasts[0]).toMatchObject({ title: "Moderation failed", message: "new row violates row-level security policy" });
    expect(backend.calls("DELETE", "/rest/v1/btd6_mod_submissions")).toEqual([]);

    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    await until(() => store!.toasts.some((t) => t.title === "BTD6 mod deleted"));
    expect(backend.calls("DELETE", "/storage/v1/object/btd6-mod-submissions").at(-1)!.body).toEqual({
      prefixes: [ROW.storage_path, ROW.icon_storage_path],
    });
    expect(backend.calls("DELETE", "/rest/v1/btd6_mod_submissions")[0]!.query.get("id")).toBe(`eq.${ROW.id}`);
    expect(store!.toasts.at(-1)?.message).toBe("Speed Boost and its uploaded files were removed.");
  });
});

describe("the settings page's moderation tab", () => {
  it("is offered to an account the backend lets moderate, and the page returns to Launcher once it is refused", async () => {
    let moderator = true;
    backend
      .on("POST", "/rest/v1/rpc/kelvo_is_btd6_moderator", () => ({ body: moderator }))
      .on("GET", "/rest/v1/btd6_mod_submissions", () => ({ body: [{ ...ROW, status: "pending" }] }));
    renderSignedIn(<SettingsPage game="btd6" />);
    const tabs = () => screen.getAllByRole("tab").map((t) => t.querySelector(".settings-tab-label")?.textContent);
    await until(() => screen.queryByRole("tab", { name: /BTD6 Mods/ }) !== null);
    expect(tabs()).toEqual(["Launcher", "BTD6 Mods"]);
    expect(screen.getByRole("tab", { name: /BTD6 Mods/ }).textContent).toContain("Review & approval");
    // The launcher tab no longer carries the review.
    expect(screen.queryByRole("heading", { name: "BTD6 Mod Moderation" })).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: /BTD6 Mods/ }));
    await until(() => screen.queryByText("1 submission(s) waiting for review.") !== null);
    expect(screen.getByRole("heading", { name: "BTD6 Mod Moderation" })).toBeTruthy();

    moderator = false;
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await until(() => screen.queryByRole("tab", { name: /BTD6 Mods/ }) === null);
    expect(tabs()).toEqual(["Launcher"]);
    expect(screen.getByRole("tab", { name: /Launcher/ }).getAttribute("aria-selected")).toBe("true");
    expect(screen.queryByRole("heading", { name: "BTD6 Mod Moderation" })).toBeNull();
  });
});

describe("submissions", () => {
  const UPLOAD_SIGN = "/storage/v1/object/upload/sign/btd6-mod-submissions/";
  const STAGED = "/data/btd6-submissions/0f0f.dll";
  const PREPARED = {
    stagedPath: STAGED,
    fileName: "Monkey Tools!.dll",
    displayName: "Monkey Tools!",
    sizeBytes: 39936,
    sha256: "c".repeat(64),
    riskSignals: ["Reads files"],
  };
  let signedNames: string[];
  let dropToken: boolean;

  beforeEach(() => {
    signedNames = [];
    dropToken = false;
    // Signed upload addresses carry new random names: answered by prefix.
    vi.stubGlobal("fetch", async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = new URL(new Request(input, init).url);
      if (url.pathname.startsWith(UPLOAD_SIGN)) {
        const name = decodeURIComponent(url.pathname.slice(UPLOAD_SIGN.length));
        signedNames.push(name);
        return new Response(JSON.stringify({ url: `/object/upload/sign/btd6-mod-submissions/${name}?token=u`, token: "u" }), {
          status: 200,
          headers: { "Content-Type": "application/json" },
        });
      }
      return backend.fetch(input, init);
    });
    backend
      .on("DELETE", "/storage/v1/object/btd6-mod-submissions", () => ({ body: [] }))
      .on("POST", "/rest/v1/btd6_mod_submissions", () => ({ status: 201, body: null }))
      .on("POST", "/rest/v1/rpc/kelvo_update_btd6_submission", () => ({ body: null }));
    bridge
      .answer("prepare_btd6_mod_upload", PREPARED)
      .answer("upload_btd6_submission_icon", null)
      .answer("upload_btd6_mod_submission", null)
      .answer("discard_btd6_mod_upload", null);
  });

  async function openPage(rows: Record<string, unknown>[] = [ROW]) {
    backend.on("GET", "/rest/v1/btd6_mod_submissions", () => ({ body: rows }));
    await openCatalogue();
    // The session's token as the next reads see it (cleared to play an expired one).
    const client = await getSocialClient();
    const real = client.auth.getSession.bind(client.auth);
    vi.spyOn(client.auth, "getSession").mockImplementation(async () => {
      const answer = await real();
      if (!dropToken || !answer.data.session) return answer;
      return { data: { session: { ...answer.data.session, access_token: "" } }, error: null } as typeof answer;
    });
  }
  const dialog = () => screen.getByRole("dialog");
  const removed = () => backend.calls("DELETE", "/storage/v1/object/btd6-mod-submissions").flatMap((c) => (c.body as { prefixes: string[] }).prefixes);
  const toast = (title: string) => store!.toasts.find((t) => t.title === title);

  it("makes safe object names", () => {
    const cases: [string, string, string][] = [
      // name, DLL part, icon part
      ["Monkey Tools!.dll", "Monkey-Tools-.dll", "Monkey-Tools-.dll"],
      ["  über  mod .dll", "ber-mod-.dll", "-ber-mod-.dll"],
      ["--a--.dll--", "a--.dll", "--a--.dll--"],
      ["***", "btd6-mod.dll", "-"],
      ["", "btd6-mod.dll", "mod-icon.png"],
      [`${"a".repeat(120)}.dll`, "a".repeat(100), "a".repeat(100)],
    ];
    for (const [name, dll, icon] of cases) {
      expect(safeDllName(name)).toBe(dll);
      expect(safeIconName(name)).toBe(icon);
    }
    expect(safeIconName("C:\\Users\\me\\Pictures/my icon.png")).toBe("my-icon.png");
    expect(safeIconName("/home/me/")).toBe("mod-icon.png");
  });

  it("sends a new mod with its icon, then records it pending under the uploader's folder", async () => {
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "Submit mod" }));
    expect(screen.getByRole("heading", { name: "Submit a BTD6 mod" })).toBeTruthy();
    expect(within(dialog()).getByText("No icon selected")).toBeTruthy();
    expect((within(dialog()).getByPlaceholderText("1.0.0") as HTMLInputElement).value).toBe("1.0.0");
    // An empty name is refused before any chooser opens.
    fireEvent.click(within(dialog()).getByRole("button", { name: "CHOOSE DLL & SUBMIT" }));
    await settle();
    expect(toast("Mod name required")?.message).toBe("Enter the public name of the mod.");
    expect(bridge.calls("plugin:dialog|open")).toEqual([]);

    bridge.answer("plugin:dialog|open", "/home/me/Pictures/tower icon.png");
    fireEvent.click(within(dialog()).getByRole("button", { name: "CHOOSE ICON" }));
    await until(() => within(dialog()).queryByText("tower icon.png") !== null);
    expect(bridge.lastCall("plugin:dialog|open").args).toMatchObject({
      options: { filters: [{ name: "Mod icon", extensions: ["png", "jpg", "jpeg", "webp"] }] },
    });
    fireEvent.change(within(dialog()).getByPlaceholderText("Public mod name"), { target: { value: "  Monkey Tools  " } });
    fireEvent.change(within(dialog()).getByPlaceholderText("What does this mod do?"), { target: { value: " Faster towers " } });
    expect(within(dialog()).getByText("15/600")).toBeTruthy();
    bridge.answer("plugin:dialog|open", "/home/me/Downloads/Monkey Tools!.dll");
    fireEvent.click(within(dialog()).getByRole("button", { name: "CHOOSE DLL & SUBMIT" }));
    await until(() => toast("Mod submitted for review") !== undefined);

    expect(bridge.lastCall("prepare_btd6_mod_upload").args).toEqual({ sourcePath: "/home/me/Downloads/Monkey Tools!.dll" });
    // The icon goes first, unchanged from its file, then the staged DLL.
    const [iconName, dllName] = signedNames;
    expect(iconName).toMatch(new RegExp(`^${ANA_ID}/[0-9a-f-]{36}-tower-icon\\.png$`));
    expect(dllName).toMatch(new RegExp(`^${ANA_ID}/[0-9a-f-]{36}-Monkey-Tools-\\.dll$`));
    const iconCall = bridge.lastCall("upload_btd6_submission_icon").args;
    expect(iconCall).toMatchObject({ sourcePath: "/home/me/Pictures/tower icon.png", apiKey: TEST_PUBLISHABLE_KEY });
    expect(String(iconCall.signedUrl)).toBe(`${TEST_BACKEND_URL}/storage/v1/object/upload/sign/btd6-mod-submissions/${iconName}?token=u`);
    const dllCall = bridge.lastCall("upload_btd6_mod_submission").args;
    expect(dllCall).toMatchObject({ stagedPath: STAGED, expectedSha256: PREPARED.sha256, apiKey: TEST_PUBLISHABLE_KEY });
    expect(typeof dllCall.accessToken === "string" && dllCall.accessToken !== "").toBe(true);
    expect(bridge.sent.findIndex((m) => m.cmd === "upload_btd6_submission_icon")).toBeLessThan(
      bridge.sent.findIndex((m) => m.cmd === "upload_btd6_mod_submission"),
    );
    expect(backend.calls("POST", "/rest/v1/btd6_mod_submissions")[0]!.body).toEqual({
      owner_id: ANA_ID,
      display_name: "Monkey Tools",
      description: "Faster towers",
      version: "1.0.0",
      file_name: "Monkey Tools!.dll",
      storage_path: dllName,
      icon_storage_path: iconName,
      sha256: PREPARED.sha256,
      size_bytes: 39936,
      risk_signals: ["Reads files"],
      status: "pending",
    });
    // The backend then computes the digest and size from what storage holds.
    expect(backend.calls("POST", "/functions/v1/btd6-submissions").map((c) => c.body)).toEqual([
      { action: "check", storagePath: dllName },
    ]);
    expect(toast("Mod submitted for review")?.message).toBe("Monkey Tools was scanned and is waiting for a Kelvo moderator to approve it.");
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.calls("discard_btd6_mod_upload")).toEqual([]);
    expect(removed()).toEqual([]);
  });

  it("a closed DLL chooser leaves the dialog open and says nothing", async () => {
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "Submit mod" }));
    fireEvent.change(within(dialog()).getByPlaceholderText("Public mod name"), { target: { value: "Tools" } });
    bridge.answer("plugin:dialog|open", null);
    fireEvent.click(within(dialog()).getByRole("button", { name: "CHOOSE DLL & SUBMIT" }));
    await until(() => bridge.calls("plugin:dialog|open").length > 0);
    await settle();
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(store!.toasts).toEqual([]);
    expect(bridge.calls("prepare_btd6_mod_upload")).toEqual([]);
  });

  it("a DLL the back end refuses to stage is reported in its words, with nothing to clean", async () => {
    bridge.reject("prepare_btd6_mod_upload", "The official BTD6 Mod Helper cannot be submitted as a community mod.");
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "Submit mod" }));
    fireEvent.change(within(dialog()).getByPlaceholderText("Public mod name"), { target: { value: "Helper" } });
    bridge.answer("plugin:dialog|open", "/home/me/Btd6ModHelper.dll");
    fireEvent.click(within(dialog()).getByRole("button", { name: "CHOOSE DLL & SUBMIT" }));
    await until(() => toast("Mod submission failed") !== undefined);
    expect(toast("Mod submission failed")?.message).toBe("The official BTD6 Mod Helper cannot be submitted as a community mod.");
    expect(bridge.calls("discard_btd6_mod_upload")).toEqual([]);
    expect(signedNames).toEqual([]);
    expect(removed()).toEqual([]);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("cleans up after failures: an expired session sends nothing, a refused row removes both uploads", async () => {
    await openPage();
    fireEvent.click(screen.getByRole("button", { name: "Submit mod" }));
    fireEvent.change(within(dialog()).getByPlaceholderText("Public mod name"), { target: { value: "Tools" } });
    bridge.answer("plugin:dialog|open", "/home/me/icon.webp");
    fireEvent.click(within(dialog()).getByRole("button", { name: "CHOOSE ICON" }));
    await until(() => within(dialog()).queryByText("icon.webp") !== null);
    bridge.answer("plugin:dialog|open", "/home/me/Tools.dll");

    dropToken = true;
    fireEvent.click(within(dialog()).getByRole("button", { name: "CHOOSE DLL & SUBMIT" }));
    await until(() => toast("Mod submission failed") !== undefined);
    expect(toast("Mod submission failed")?.message).toBe("Error: The Kelvo Social session has expired.");
    expect(signedNames).toEqual([]);
    expect(bridge.calls("upload_btd6_mod_submission")).toEqual([]);
    expect(bridge.lastCall("discard_btd6_mod_upload").args).toEqual({ stagedPath: STAGED });
    expect(screen.getByRole("dialog")).toBeTruthy();

    dropToken = false;
    backend.on("POST", "/rest/v1/btd6_mod_submissions", () => ({
      status: 403,
      body: { code: "42501", message: "new row violates row-level security policy", details: null, hint: null },
    }));
    const discards = bridge.calls("discard_btd6_mod_upload").length;
    fireEvent.click(within(dialog()).getByRole("button", { name: "CHOOSE DLL & SUBMIT" }));
    await until(() => store!.toasts.filter((t) => t.title === "Mod submission failed").length === 2);
    expect(store!.toasts.at(-1)?.message).toBe("Error: new row violates row-level security policy");
    expect(signedNames).toHaveLength(2);
    expect(removed().sort()).toEqual([...signedNames].sort());
    // The staged copy went with the upload: nothing to discard.
    expect(bridge.calls("discard_btd6_mod_upload")).toHaveLength(discards);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("a creator's update without a new icon keeps the icon, replaces the DLL object and leaves the catalogue", async () => {
    const own = { ...ROW, id: "9d7e0c3a-1111-4111-8111-000000000002", owner_id: ANA_ID, storage_path: `${ANA_ID}/old-SpeedBoost.dll`, icon_storage_path: `${ANA_ID}/old-icon.png`, description: "Old" };
    backend.on("POST", `/storage/v1/object/sign/btd6-mod-submissions/${own.icon_storage_path}`, () => ({ body: { signedURL: "/object/sign/x?token=i" } }));
    await openPage([own, ROW]);
    const list = screen.getByRole("list", { name: "Community mods" });
    expect(within(list).getAllByRole("button", { name: "UPDATE" })).toHaveLength(1);
    const update = within(list).getByRole("button", { name: "UPDATE" });
    expect(update.getAttribute("title")).toBe("Upload a new version of Speed Boost");
    fireEvent.click(update);
    expect(screen.getByRole("heading", { name: "Update Speed Boost" })).toBeTruthy();
    expect(within(dialog()).getByText("Keep current icon")).toBeTruthy();
    expect((within(dialog()).getByPlaceholderText("Public mod name") as HTMLInputElement).value).toBe("Speed Boost");
    expect((within(dialog()).getByPlaceholderText("What does this mod do?") as HTMLTextAreaElement).value).toBe("Old");
    fireEvent.change(within(dialog()).getByPlaceholderText("1.0.0"), { target: { value: " 2.0 " } });
    bridge.answer("plugin:dialog|open", "/home/me/SpeedBoost.dll");
    fireEvent.click(within(dialog()).getByRole("button", { name: "CHOOSE DLL & UPDATE" }));
    await until(() => toast("Mod update submitted") !== undefined);

    expect(signedNames).toHaveLength(1);
    expect(bridge.calls("upload_btd6_submission_icon")).toEqual([]);
    expect(backend.calls("POST", "/rest/v1/rpc/kelvo_update_btd6_submission")[0]!.body).toEqual({
      p_submission_id: own.id,
      p_display_name: "Speed Boost",
      p_description: "Old",
      p_version: "2.0",
      p_file_name: PREPARED.fileName,
      p_storage_path: signedNames[0],
      p_icon_storage_path: own.icon_storage_path,
      p_sha256: PREPARED.sha256,
      p_size_bytes: PREPARED.sizeBytes,
      p_risk_signals: PREPARED.riskSignals,
    });
    expect(removed()).toEqual([own.storage_path]);
    expect(toast("Mod update submitted")?.message).toBe("Speed Boost was scanned and is waiting for a Kelvo moderator to approve the update.");
    expect(backend.calls("POST", "/rest/v1/btd6_mod_submissions")).toEqual([]);
    // The update waits for review: only the other creator's row stays.
    expect(within(list).getAllByRole("listitem")).toHaveLength(1);
  });
});
