// @vitest-environment jsdom
// The server deployment dialog against the mock bridge, opened from the
// instance manager's transfer menu or on its own; and the review's rules.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { emitEvent, replyLast, settle } from "../../foundation/pageTestKit";
import { resetSettingsStoreForTests } from "../../settings/settings";
import { AppStoreProvider } from "../../shell/AppStore";
import { MODPACK_LIBRARY_KEY } from "../library/library";
import { MyModpacksPage } from "../library/MyModpacksPage";
import { resetBlockedListForTests } from "../library/useLibrary";
import { libraryEntry } from "../testData";
import {
  changeCount,
  configPaths,
  type DeployFile,
  type DeploymentPreview,
  formatSize,
  initialSelection,
  panelFolderFor,
  readPreview,
  retiredLabel,
  type ServerConnection,
  withConfigs,
} from "./serverDeploy";
import { ServerDeployDialog } from "./ServerDeployDialog";

let bridge: MockBridge;
let closed = 0;

const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const box = (name: string | RegExp) => screen.getByRole("checkbox", { name }) as HTMLInputElement;
const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(input(label), { target: { value } });
const click = async (name: string | RegExp) => {
  fireEvent.click(button(name));
  await settle();
};
const heading = () => screen.getByRole("heading").textContent;

const file = (path: string, side: DeployFile["side"], action: DeployFile["action"], bytes = 2048, warning: string | null = null) => ({
  path,
  side,
  action,
  bytes,
  warning,
  sha256: "0".repeat(64),
  previous: null,
});

const plain: ServerConnection = { id: "s1", name: "Survival", folder: "/srv/game", gameVersion: "1.21.1", loader: "Fabric", panelUrl: null };
const linked: ServerConnection = { ...plain, id: "s2", name: "Hosted", folder: "/", panelUrl: "https://panel.example" };

const previewAnswer = {
  id: "pv-1",
  serverId: "s1",
  instanceId: "a",
  files: [
    file("config/client.toml", "client", "skip"),
    file("config/server.toml", "config", "replace"),
    file("config/ui/mod-client.json", "config", "add"),
    file("mods/bad.jar", "incompatible", "skip", 10, "Needs Minecraft 1.20."),
    file("mods/core.jar", "server", "unchanged", 3 * 1024 * 1024),
    file("mods/new.jar", "server", "add"),
    file("mods/what.jar", "unknown", "add"),
  ],
  existingMods: { "mods/core.jar": "a", "mods/old.jar": "b", "mods/older.jar": "c" },
  recommendedFiles: ["mods/core.jar", "mods/new.jar", "mods/bad.jar"],
  replaceMods: false,
  includeConfigs: false,
  needsReview: true,
};

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  resetBlockedListForTests();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
  closed = 0;
});

afterEach(() => {
  cleanup();
  removeBridge();
});

async function openDialog(servers: ServerConnection[] = [plain, linked]) {
  render(
    <AppStoreProvider>
      <ServerDeployDialog instance={libraryEntry("a")} onClose={() => closed++} />
    </AppStoreProvider>,
  );
  await settle();
  await reply("list_server_connections", true, servers);
}

describe("the review's rules", () => {
  const preview = readPreview(previewAnswer) as DeploymentPreview;

  it("starts with the eligible recommended files, or without recommendations the server-side ones", () => {
    expect(initialSelection(preview)).toEqual(["mods/core.jar", "mods/new.jar"]);
    expect(initialSelection({ ...preview, recommendedFiles: null })).toEqual(["mods/core.jar", "mods/new.jar"]);
    expect(readPreview({ ...previewAnswer, recommendedFiles: undefined })?.recommendedFiles).toBeNull();
  });

  it("never adds a client config by its name with the configs box", () => {
    const named = (path: string) => ({ ...preview, files: [{ ...preview.files[1]!, path }] });
    for (const path of ["client.toml", "config/client.toml", "config/sub/CLIENT.json5", "config/mod-client.toml"])
      expect(configPaths(named(path))).toEqual([]);
    for (const path of ["config/myclient.toml", "config/client/x.toml", "config/client_x.toml", "config/client"])
      expect(configPaths(named(path))).toEqual([path]);
    expect(withConfigs(["mods/new.jar", "config/server.toml"], preview, true)).toEqual(["mods/new.jar", "config/server.toml"]);
    expect(withConfigs(["mods/new.jar", "config/server.toml"], preview, false)).toEqual(["mods/new.jar"]);
  });

  it("counts retired server mods as changes and sizes files in KB or MB", () => {
    expect(changeCount(preview, ["mods/core.jar"], false)).toBe(0);
    expect(changeCount(preview, ["mods/core.jar"], true)).toBe(2);
    expect(retiredLabel(1)).toBe("Move 1 unselected server mod to backup");
    expect(retiredLabel(2)).toBe("Move 2 unselected server mods to backup");
    expect([0, 1, 1024, 1025, 1024 * 1024 - 1, 1024 * 1024, 1.5 * 1024 * 1024].map(formatSize)).toEqual([
      "0 KB",
      "1 KB",
      "1 KB",
      "2 KB",
      "1024 KB",
      "1.0 MB",
      "1.5 MB",
    ]);
    expect(panelFolderFor({ ...plain, folder: "/srv/mods/" })).toBe("/");
    expect(panelFolderFor({ ...plain, folder: "/srv/game" })).toBe("/srv/game");
  });
});

describe("the server deployment dialog", () => {
  it("opens from the instance manager's transfer menu", async () => {
    bridge.answer("check_instance_compatibility", { mods: [], checkedFiles: 0, notes: [] });
    bridge.answer("get_hosted_world_status", null);
    localStorage.setItem(MODPACK_LIBRARY_KEY, JSON.stringify([libraryEntry("a")]));
    render(
      <AppStoreProvider>
        <MyModpacksPage />
      </AppStoreProvider>,
    );
    await settle();
    await click("Open Pack a");
    await reply("list_instance_content", true, []);
    await click("Export modpack");
    fireEvent.click(screen.getByRole("menuitem", { name: "Install on server" }));
    await settle();
    const dialog = screen.getByRole("dialog", { name: "Install on server" });
    expect(within(dialog).getByText("Pack a · 1.21.1 · Fabric")).toBeTruthy();
    expect(within(dialog).getByText("Loading servers…")).toBeTruthy();
    await reply("list_server_connections", true, []);
    expect(within(dialog).getByText("No servers connected.")).toBeTruthy();
  });

  it("fails outside the desktop app with its sentence", async () => {
    removeBridge();
    render(<ServerDeployDialog instance={libraryEntry("a")} onClose={() => closed++} />);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Server deployment requires the desktop launcher.");
  });

  it("saves a server only with a checked and confirmed fingerprint, and forgets the password", async () => {
    await openDialog([]);
    await click("Connect server");
    expect(heading()).toBe("Connect server");
    expect(input("Server folder").value).toBe("/");
    expect(input("Minecraft version").value).toBe("1.21.1");
    expect(input("Port").value).toBe("22");
    type("Name", "Home");
    type("Host", "  mc.example.org ");
    type("Username", "steve");
    type("Password", "hunter2");
    expect(input("Host").value).toBe("mc.example.org");
    await click("Check server key");
    expect(bridge.lastCall("probe_server_fingerprint").args).toEqual({ host: "mc.example.org", port: 22 });
    await reply("probe_server_fingerprint", true, "SHA256:abc");
    expect(screen.getByTestId("server-fingerprint").textContent).toBe("SHA256:abc");
    expect(button("Connect").disabled).toBe(true);
    fireEvent.click(box("I checked this fingerprint with my hoster."));
    expect(button("Connect").disabled).toBe(false);

    // Another port is another server: its key must be checked again.
    type("Port", "2022");
    expect(screen.queryByTestId("server-fingerprint")).toBeNull();
    expect(button("Connect").disabled).toBe(true);
    await click("Check server key");
    await reply("probe_server_fingerprint", true, "SHA256:def");
    expect(box("I checked this fingerprint with my hoster.").checked).toBe(false);
    fireEvent.click(box("I checked this fingerprint with my hoster."));
    await click("Connect");
    expect(bridge.lastCall("save_server_connection").args).toEqual({
      input: {
        name: "Home",
        host: "mc.example.org",
        port: 2022,
        username: "steve",
        password: "hunter2",
        folder: "/",
        gameVersion: "1.21.1",
        loader: "Fabric",
        fingerprint: "SHA256:def",
      },
    });
    expect(screen.getByText("Connecting securely…")).toBeTruthy();
    await reply("save_server_connection", true, { ...plain, name: "Home" });
    expect(heading()).toBe("Install on server");
    expect(screen.getByText("Home")).toBeTruthy();
    expect(screen.getByText("SFTP connected · add panel API for automatic control")).toBeTruthy();
    await click("Connect server");
    expect(input("Password").value).toBe("");
  });

  it("reviews a preview, installs with the player's word that the server is stopped, and restores", async () => {
    await openDialog();
    await click("Select");
    const request = bridge.lastCall("preview_server_deployment").args;
    expect(request).toMatchObject({ serverId: "s1", instanceId: "a", gameVersion: "1.21.1", loader: "Fabric" });
    expect(String(request.jobId)).toMatch(/^[0-9a-f-]{36}$/);
    expect(button("Select").disabled).toBe(true);
    emitEvent(bridge, "server-deploy-progress", { id: "someone-else", progress: 70, detail: "Other job" });
    expect(screen.queryByText("Other job")).toBeNull();
    emitEvent(bridge, "server-deploy-progress", { id: request.jobId, progress: 40, detail: "Comparing server files" });
    expect(screen.getByText("Comparing server files")).toBeTruthy();
    expect(screen.getByRole("progressbar")).toBeTruthy();
    await reply("preview_server_deployment", true, previewAnswer);

    expect(heading()).toBe("Review installation");
    expect(screen.getByText(/Review unverified mods below once/)).toBeTruthy();
    expect(screen.getByText("Files · 2 selected")).toBeTruthy();
    expect(box("Deploy mods/core.jar").checked).toBe(true);
    expect(box("Deploy mods/bad.jar").disabled).toBe(true);
    expect(box("Deploy config/client.toml").disabled).toBe(true);
    expect(screen.getByText("Needs Minecraft 1.20.")).toBeTruthy();
    expect(screen.getByText("Unknown side · review before selecting")).toBeTruthy();
    expect(screen.getByText("Up to date")).toBeTruthy();
    expect(screen.getByText("3.0 MB")).toBeTruthy();
    expect(screen.getByText("Other server mods will stay installed and may conflict.")).toBeTruthy();
    expect(screen.getByTestId("deploy-summary").textContent).toBe(
      "1 changes · Backup included · Worlds untouched · Stop/start in your panel",
    );

    fireEvent.click(box("Sync server configs · check for private information first"));
    expect(box("Deploy config/server.toml").checked).toBe(true);
    expect(box("Deploy config/ui/mod-client.json").checked).toBe(false);
    fireEvent.click(box("Deploy mods/what.jar"));
    fireEvent.click(box("Replace server mod list"));
    expect(screen.getByText("Move 2 unselected server mods to backup")).toBeTruthy();
    expect(screen.getByTestId("deploy-summary").textContent).toMatch(/^5 changes/);

    expect(button("Install").disabled).toBe(true);
    fireEvent.click(box("I stopped the server in its panel."));
    await click("Install");
    const install = bridge.lastCall("install_server_deployment").args;
    expect(install).toMatchObject({
      previewId: "pv-1",
      replaceMods: true,
      serverStopped: true,
      includeConfigs: true,
    });
    expect([...(install.selectedFiles as string[])].sort()).toEqual([
      "config/server.toml",
      "mods/core.jar",
      "mods/new.jar",
      "mods/what.jar",
    ]);
    expect(install.jobId).not.toBe(request.jobId);
    await reply("install_server_deployment", true, {
      success: true,
      message: "Installed. Start your server in its hoster panel.",
      backupId: "0b6b2cfa-5f0e-4d7c-9c55-7f4a0f3b8c11",
      changedFiles: 5,
      restored: false,
    });
    expect(heading()).toBe("Server deployment");
    expect(screen.getByTestId("deploy-outcome").textContent).toBe("Installed. Start your server in its hoster panel.");
    expect(screen.getByTestId("deploy-backup-id").textContent).toBe("0b6b2cfa-5f0e-4d7c-9c55-7f4a0f3b8c11");
    expect(button("Restore backup").disabled).toBe(true);
    fireEvent.click(box("The server is still stopped."));
    await click("Restore backup");
    expect(bridge.lastCall("restore_server_deployment").args).toEqual({
      serverId: "s1",
      backupId: "0b6b2cfa-5f0e-4d7c-9c55-7f4a0f3b8c11",
      serverStopped: true,
    });
    await reply("restore_server_deployment", true, null);
    expect(screen.getByTestId("deploy-outcome").textContent).toBe("Original server files restored.");
    expect(screen.queryByRole("button", { name: "Restore backup" })).toBeNull();
  });

  it("runs one-click deployment on a linked server and opens the preview, the result or an error", async () => {
    await openDialog();
    expect(screen.getByText("Automatic stop · backup · upload · start")).toBeTruthy();
    await click("Install");
    expect(bridge.lastCall("deploy_server_modpack").args).toMatchObject({ serverId: "s2", instanceId: "a" });
    await reply("deploy_server_modpack", true, { preview: previewAnswer, result: null });
    expect(heading()).toBe("Review installation");
    expect(screen.queryByText("I stopped the server in its panel.")).toBeNull();
    expect(screen.getByTestId("deploy-summary").textContent).toMatch(/ · Automatic stop & start$/);
    expect(button("Install & start").disabled).toBe(false);
    await click("Back");

    await click("Install");
    await reply("deploy_server_modpack", true, {
      preview: previewAnswer,
      result: { success: false, message: "Files installed and backed up, but startup was not confirmed.", backupId: "x", restored: false },
    });
    expect(screen.getByTestId("deploy-outcome").textContent).toBe("Files installed and backed up, but startup was not confirmed.");
    expect(screen.queryByText("The server is still stopped.")).toBeNull();
    expect(button("Restore backup").disabled).toBe(false);
    await click("Done");
    expect(closed).toBe(1);
  });

  it("shows a rolled-back install's reason and offers no second restore", async () => {
    await openDialog();
    await click("Select");
    await reply("preview_server_deployment", true, previewAnswer);
    fireEvent.click(box("I stopped the server in its panel."));
    await click("Install");
    await reply("install_server_deployment", true, {
      success: false,
      message: "An SFTP file operation failed. Check connectivity and folder permissions. Original server files were restored.",
      backupId: "0b6b2cfa-5f0e-4d7c-9c55-7f4a0f3b8c11",
      changedFiles: 0,
      restored: true,
    });
    const outcome = screen.getByTestId("deploy-outcome");
    expect(outcome.textContent).toMatch(/^An SFTP file operation failed\..* Original server files were restored\.$/);
    expect(outcome.classList.contains("is-error")).toBe(true);
    expect(screen.getByTestId("deploy-backup-id").textContent).toBe("0b6b2cfa-5f0e-4d7c-9c55-7f4a0f3b8c11");
    expect(screen.queryByRole("button", { name: "Restore backup" })).toBeNull();
    expect(screen.queryByText("The server is still stopped.")).toBeNull();
  });

  it("shows an answer with neither preview nor result as an error and keeps the view", async () => {
    await openDialog();
    await click("Install");
    await reply("deploy_server_modpack", true, { preview: null, result: null });
    expect(screen.getByRole("alert").textContent).toBe("No deployment result received.");
    expect(heading()).toBe("Install on server");
    await click("Select");
    await reply("preview_server_deployment", false, "Another operation is already using this server.");
    expect(screen.getByRole("alert").textContent).toBe("Another operation is already using this server.");
    await click("Select");
    await reply("preview_server_deployment", false, {});
    expect(screen.getByRole("alert").textContent).toBe("The server operation failed.");
  });

  it("restores by a typed backup id of exactly 36 characters", async () => {
    await openDialog();
    fireEvent.click(button("Restore backup for Survival"));
    expect(heading()).toBe("Restore server backup");
    type("Backup ID", " 0b6b2cfa-5f0e-4d7c-9c55-7f4a0f3b8c1 ");
    expect(input("Backup ID").value).toHaveLength(35);
    fireEvent.click(box("I stopped the server in its panel."));
    expect(button("Restore").disabled).toBe(true);
    type("Backup ID", "0b6b2cfa-5f0e-4d7c-9c55-7f4a0f3b8c11");
    expect(button("Restore").disabled).toBe(false);
    await click("Restore");
    await reply("restore_server_deployment", true, null);
    expect(screen.getByText("Original server files restored.")).toBeTruthy();
    expect(button("Restore").disabled).toBe(true);

    await click("Back");
    fireEvent.click(button("Restore backup for Hosted"));
    expect(screen.getByText("Kelvo stops the server, restores the backup and starts it again.")).toBeTruthy();
    type("Backup ID", "0b6b2cfa-5f0e-4d7c-9c55-7f4a0f3b8c11");
    expect(button("Restore").disabled).toBe(false);
  });

  it("links and unlinks a panel, clearing the key", async () => {
    await openDialog([{ ...plain, folder: "/srv/game/mods" }]);
    fireEvent.click(button("Configure automatic control for Survival"));
    expect(heading()).toBe("Automatic server control");
    expect(input("Server root folder").value).toBe("/");
    expect(screen.queryByRole("button", { name: "Disconnect API" })).toBeNull();
    type("Server page URL", "https://panel.example/server/1a2b3c4d");
    type("Client API key", "ptlc_secret");
    await click("Enable automatic control");
    expect(bridge.lastCall("configure_server_panel").args).toEqual({
      serverId: "s1",
      input: { serverUrl: "https://panel.example/server/1a2b3c4d", apiKey: "ptlc_secret", serverFolder: "/" },
    });
    await reply("configure_server_panel", true, { ...plain, folder: "/", panelUrl: "https://panel.example" });
    expect(heading()).toBe("Install on server");
    expect(screen.getByText("Automatic stop · backup · upload · start")).toBeTruthy();
    fireEvent.click(button("Configure automatic control for Survival"));
    expect(input("Client API key").value).toBe("");
    await click("Disconnect API");
    await reply("disconnect_server_panel", true, { ...plain, folder: "/" });
    expect(screen.getByText("SFTP connected · add panel API for automatic control")).toBeTruthy();
  });

  it("cannot be closed while an operation runs", async () => {
    await openDialog();
    await click("Forget Survival connection");
    expect(screen.getByText("Removing saved connection…")).toBeTruthy();
    act(() => {
      fireEvent.keyDown(window, { key: "Escape" });
    });
    fireEvent.click(button("Close server deployment"));
    expect(closed).toBe(0);
    await reply("remove_server_connection", true, null);
    expect(screen.queryByText("Survival")).toBeNull();
    act(() => {
      fireEvent.keyDown(window, { key: "Escape" });
    });
    expect(closed).toBe(1);
  });
});
