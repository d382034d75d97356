// @vitest-environment jsdom
// The content browser against the real store, the back end played by the
// mock bridge: what the searches send, when, and what the page does with
// their answers.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, type MockBridge, removeBridge } from "../../foundation/mockBridge";
import { AppStoreProvider } from "../../shell/AppStore";
import { MODPACK_LIBRARY_KEY } from "../library/library";
import { DISCOVERY_TAB_KEY, DISCOVERY_TARGET_KEY } from "./browse";
import { ContentBrowserPage } from "./ContentBrowserPage";

let bridge: MockBridge;

const hit = (id: string) => ({
  id,
  name: `Project ${id}`,
  author: "me",
  description: "d",
  categories: ["utility"],
  downloads: 1234567,
  provider: "Modrinth",
  versions: ["1.20.1"],
  iconUrl: null,
  projectUrl: `https://modrinth.com/mod/${id}`,
});

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function mount() {
  return render(
    <AppStoreProvider>
      <ContentBrowserPage />
    </AppStoreProvider>,
  );
}

const searches = () => bridge.calls("search_content").map((c) => c.args);

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
  bridge.answer("list_minecraft_versions", []);
  bridge.answer("list_instance_content", []);
  bridge.answer("search_content", { projects: [hit("a"), hit("b")], total: 2 });
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

describe("searching", () => {
  it("sends one search 320 ms after the last key, with the trimmed query and the default filters", async () => {
    mount();
    await advance(320);
    expect(searches()).toHaveLength(1);
    const box = screen.getByRole("searchbox", { name: "Search projects" });
    for (const text of ["s", "so", "sod", " sodium "]) {
      fireEvent.change(box, { target: { value: text } });
      await advance(100);
    }
    expect(searches()).toHaveLength(1);
    await advance(220);
    expect(searches()).toHaveLength(2);
    expect(searches()[1]).toEqual({
      provider: "modrinth",
      contentType: "mods",
      query: "sodium",
      gameVersion: "1.21.1",
      sort: "downloads",
      offset: 0,
      limit: 30,
    });
    expect(screen.getByTestId("cb-total").textContent).toBe("2 projects");
    expect(screen.getAllByRole("button", { name: "INSTALL" })).toHaveLength(2);
    expect(screen.getAllByText("1.2M")).toHaveLength(2);
  });

  it("sends a Modrinth category, drops it for CurseForge and keeps the loader off for resource packs", async () => {
    mount();
    await advance(320);
    fireEvent.click(screen.getByRole("button", { name: "CATEGORIES" }));
    fireEvent.click(screen.getByRole("button", { name: "Utility" }));
    fireEvent.click(screen.getByRole("button", { name: "MOD LOADERS" }));
    fireEvent.click(screen.getByRole("button", { name: "Quilt" }));
    await advance(320);
    expect(searches().at(-1)).toMatchObject({ category: "utility", loader: "Quilt" });
    expect(screen.getByRole("button", { name: "RESET 2 FILTERS" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "CurseForge" }));
    await advance(320);
    expect(searches().at(-1)).toMatchObject({ provider: "curseforge", loader: "Quilt" });
    expect(searches().at(-1)).not.toHaveProperty("category");
    expect((screen.getByRole("button", { name: "CATEGORIES" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("tab", { name: "Resourcepacks" }));
    await advance(320);
    expect(searches().at(-1)).toMatchObject({ contentType: "resourcepacks" });
    expect(searches().at(-1)).not.toHaveProperty("loader");
    expect(localStorage.getItem(DISCOVERY_TAB_KEY)).toBe("Resourcepacks");
  });

  it("sends no game version while all versions are shown", async () => {
    mount();
    await advance(320);
    fireEvent.click(screen.getByRole("checkbox", { name: "SHOW ALL VERSIONS" }));
    await advance(320);
    expect(searches().at(-1)).not.toHaveProperty("gameVersion");
    expect(screen.getByText("Selected instance")).toBeTruthy();
  });

  it("shows CurseForge's setup message without a retry, and other failures with one", async () => {
    bridge.reject("search_content", { code: "curseforge_not_configured", message: "CurseForge browsing needs an API key." });
    mount();
    await advance(320);
    expect(screen.getByText("CurseForge needs setup")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
    bridge.reject("search_content", "boom");
    fireEvent.change(screen.getByRole("searchbox", { name: "Search projects" }), { target: { value: "x" } });
    await advance(320);
    expect(screen.getByText("Content unavailable")).toBeTruthy();
    expect(screen.getByText("The content search could not be completed.")).toBeTruthy();
    bridge.answer("search_content", { projects: [hit("a")], total: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await advance(320);
    expect(screen.getByTestId("cb-total").textContent).toBe("1 projects");
  });
});

describe("the install target", () => {
  const target = { instanceId: "pack-1", instanceName: "My Pack", gameVersion: "1.20.1", loader: "Fabric", contentType: "Mods" };

  it("opens on a stored target's version, sends no loader with searches, and marks what the instance has", async () => {
    localStorage.setItem(DISCOVERY_TARGET_KEY, JSON.stringify(target));
    bridge.answer("list_instance_content", [
      { id: "x", kind: "mods", name: "A", fileName: "a.jar", version: "1", source: "Modrinth", size: "1 KB", enabled: true, projectId: "a" },
    ]);
    mount();
    await advance(320);
    expect(searches()[0]).toMatchObject({ gameVersion: "1.20.1" });
    expect(searches()[0]).not.toHaveProperty("loader");
    expect(screen.getByText("My Pack")).toBeTruthy();
    expect(screen.getByRole("button", { name: "INSTALLED" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Browse without target" }));
    expect(localStorage.getItem(DISCOVERY_TARGET_KEY)).toBeNull();
    expect(screen.getByRole("combobox", { name: "Choose a modpack" })).toBeTruthy();
  });

  it("ignores a stored target of another content type and picks one from the library", async () => {
    localStorage.setItem(DISCOVERY_TARGET_KEY, JSON.stringify({ ...target, contentType: "Worlds" }));
    localStorage.setItem(
      MODPACK_LIBRARY_KEY,
      JSON.stringify([{ id: "custom-9", name: "Nine", version: "1.19.2", loader: "Forge" }]),
    );
    mount();
    await advance(320);
    const picker = screen.getByRole("combobox", { name: "Choose a modpack" });
    expect([...picker.querySelectorAll("option")].map((o) => o.textContent)).toEqual([
      "Choose My Modpack...",
      "Kelvo 1.20.1 · 1.20.1 · Fabric",
      "Nine · 1.19.2 · Forge",
    ]);
    fireEvent.change(picker, { target: { value: "custom-9" } });
    await advance(320);
    expect(JSON.parse(localStorage.getItem(DISCOVERY_TARGET_KEY) ?? "null")).toMatchObject({ instanceId: "custom-9", contentType: "Mods" });
    expect(searches().at(-1)).toMatchObject({ gameVersion: "1.19.2" });
  });
});
