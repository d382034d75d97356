// @vitest-environment jsdom
// The CurseForge manual download dialog against the real store, the back end
// played by the mock bridge; the pausing of waiting downloads and the page
// address check on their own.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { CurseForgeManualRequest } from "../../foundation/commands";
import { installMockBridge, type MockBridge, removeBridge, type SentInvoke } from "../../foundation/mockBridge";
import { emitEvent, replyLast, settle } from "../../foundation/pageTestKit";
import { resetSettingsStoreForTests } from "../../settings/settings";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import type { DownloadEntry } from "../../shell/feedback";
import { CurseForgeManualDialog } from "./CurseForgeManualDialog";
import {
  checkedCurseForgePage,
  MANUAL_CHANGED_EVENT,
  PAUSED_DETAIL,
  pauseWaitingDownloads,
  RESUMING_DETAIL,
} from "./manualDownloads";

const file = (fileId: number, ready = false) => ({
  projectId: 400 + fileId,
  fileId,
  name: `Mod ${fileId}`,
  fileName: `mod-${fileId}.jar`,
  bytes: 10,
  sha1: "a".repeat(40),
  pageUrl: `https://www.curseforge.com/minecraft/mc-mods/${400 + fileId}/files/${fileId}`,
  ready,
});
const request = (id: string, files = [file(1), file(2)], downloadId = `dl-${id}`): CurseForgeManualRequest => ({
  id,
  downloadId,
  title: `Pack ${id}`,
  files,
});

describe("the waiting downloads", () => {
  const entry = (id: string, status: DownloadEntry["status"]): DownloadEntry => ({
    id,
    title: id,
    detail: "Waiting for files",
    status,
    progress: 94,
    speed: "1 MB/s",
    remaining: "1 s",
  });

  it("pause while their request is open and resume once it is gone", () => {
    const first = pauseWaitingDownloads([entry("dl-a", "downloading"), entry("other", "downloading")], [request("a")], new Set());
    expect(first.list[0]).toEqual({ id: "dl-a", title: "dl-a", detail: PAUSED_DETAIL, status: "paused", progress: 94 });
    expect(first.list[1]).toEqual(entry("other", "downloading"));
    expect([...first.paused]).toEqual(["dl-a"]);

    const still = pauseWaitingDownloads(first.list, [request("a")], first.paused);
    expect(still.list[0]?.status).toBe("paused");

    const after = pauseWaitingDownloads([...first.list, entry("paused-by-other", "paused")], [], first.paused);
    expect(after.list[0]).toMatchObject({ status: "downloading", detail: RESUMING_DETAIL });
    expect(after.list[2]?.status).toBe("paused");
    expect(after.paused.size).toBe(0);
  });
});

describe("a file's page", () => {
  it("opens only on the CurseForge site over https without a user", () => {
    for (const ok of ["https://www.curseforge.com/minecraft/mc-mods/1/files/2", "https://curseforge.com/x"])
      expect(checkedCurseForgePage(ok)).not.toBeNull();
    for (const refused of [
      "http://www.curseforge.com/x",
      "https://evilcurseforge.com/x",
      "https://www.curseforge.com.evil.net/x",
      "https://media.curseforge.com/x",
      "https://user@www.curseforge.com/x",
      "https://user:pw@curseforge.com/x",
      "not a url",
    ])
      expect(checkedCurseForgePage(refused)).toBeNull();
  });
});

let bridge: MockBridge;
let store: AppStore | null = null;

function Probe() {
  store = useAppStore();
  return null;
}

const emit = (event: string) => emitEvent(bridge, event, null);
const lastCall = (cmd: string): SentInvoke => bridge.lastCall(cmd);
const reply = (cmd: string, ok: boolean, value: unknown) => replyLast(bridge, cmd, ok, value);

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
});

async function showDialog(requests: CurseForgeManualRequest[]) {
  bridge.answer("list_curseforge_manual_downloads", requests);
  render(
    <AppStoreProvider>
      <Probe />
      <CurseForgeManualDialog />
    </AppStoreProvider>,
  );
  await settle();
}

describe("the manual download dialog", () => {
  it("shows the first request and continues only once every file is verified", async () => {
    await showDialog([request("a"), request("b")]);
    expect(screen.getByRole("dialog", { name: "Missing CurseForge files" })).toBeTruthy();
    expect(screen.getByText("Pack a · 2 remaining")).toBeTruthy();
    expect(screen.queryByText("Pack b · 2 remaining")).toBeNull();
    expect(screen.getByText("File 1")).toBeTruthy();
    expect(button("Continue").disabled).toBe(true);
    expect(document.activeElement).toBe(button("Minimize missing files"));

    // Choosing a file: the dialog's title names it; the back end verifies it.
    fireEvent.click(screen.getAllByRole("button", { name: "Select file" })[0]!);
    await settle();
    expect(lastCall("plugin:dialog|open").args).toEqual({
      options: { title: "Select mod-1.jar", multiple: false, directory: false },
    });
    await reply("plugin:dialog|open", true, "/home/me/Downloads/mod-1.jar");
    expect(lastCall("provide_curseforge_manual_file").args).toEqual({
      requestId: "a",
      fileId: 1,
      sourcePath: "/home/me/Downloads/mod-1.jar",
    });
    expect(screen.getByText("Checking file…")).toBeTruthy();
    expect(button("Cancel installation").disabled).toBe(true);
    bridge.answer("list_curseforge_manual_downloads", [request("a", [file(1, true), file(2)]), request("b")]);
    await reply("provide_curseforge_manual_file", false, "Wrong file or version: the CurseForge checksum does not match.");
    expect(screen.getByRole("alert").textContent).toBe("Wrong file or version: the CurseForge checksum does not match.");
    expect(screen.getByText("Verified")).toBeTruthy();
    expect(screen.getByText("Pack a · 1 remaining")).toBeTruthy();

    // The back end's event refreshes the dialog.
    bridge.answer("list_curseforge_manual_downloads", [request("a", [file(1, true), file(2, true)]), request("b")]);
    emit(MANUAL_CHANGED_EVENT);
    await settle();
    expect(button("Continue").disabled).toBe(false);
    bridge.answer("list_curseforge_manual_downloads", [request("b")]);
    fireEvent.click(button("Continue"));
    await settle();
    expect(lastCall("finish_curseforge_manual_downloads").args).toEqual({ requestId: "a", cancel: false });
    await reply("finish_curseforge_manual_downloads", true, null);
    expect(screen.getByText("Pack b · 2 remaining")).toBeTruthy();
  });

  it("minimises to a floating button, pauses the waiting download and refuses other pages", async () => {
    await showDialog([request("a")]);
    act(() =>
      store!.setDownloads(() => [{ id: "dl-a", title: "Cog", detail: "Waiting", status: "downloading", progress: 94, speed: "1 MB/s" }]),
    );
    emit(MANUAL_CHANGED_EVENT);
    await settle();
    expect(store!.downloads[0]).toEqual({ id: "dl-a", title: "Cog", detail: PAUSED_DETAIL, status: "paused", progress: 94 });

    bridge.answer("list_curseforge_manual_downloads", [
      request("a", [{ ...file(1), pageUrl: "https://www.curseforge.com.evil.net/x" }, file(2)]),
    ]);
    emit(MANUAL_CHANGED_EVENT);
    await settle();
    fireEvent.click(screen.getAllByRole("button", { name: "CurseForge" })[0]!);
    expect(screen.getByRole("alert").textContent).toBe("Invalid CurseForge page.");
    expect(bridge.calls("open_content_project")).toEqual([]);
    fireEvent.click(screen.getAllByRole("button", { name: "CurseForge" })[1]!);
    expect(lastCall("open_content_project").args).toEqual({
      projectUrl: "https://www.curseforge.com/minecraft/mc-mods/402/files/2",
    });

    fireEvent.keyDown(window, { key: "Escape" });
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(button("Missing CurseForge files (2)"));
    await settle();
    expect(screen.getByRole("dialog")).toBeTruthy();

    bridge.answer("list_curseforge_manual_downloads", []);
    fireEvent.click(button("Cancel installation"));
    await settle();
    expect(lastCall("finish_curseforge_manual_downloads").args).toEqual({ requestId: "a", cancel: true });
    await reply("finish_curseforge_manual_downloads", true, null);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(store!.downloads[0]).toMatchObject({ status: "downloading", detail: RESUMING_DETAIL });
  });
});
