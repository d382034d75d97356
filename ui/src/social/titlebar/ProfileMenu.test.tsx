// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installMockBridge, removeBridge } from "../../foundation/mockBridge";
import { registerFeature } from "../../games/registry";
import { settle } from "../../foundation/pageTestKit";
import { type AppStore, AppStoreProvider, type StoreSlice, useAppStore } from "../../shell/AppStore";
import { setLauncherPresenceBackend } from "../../shell/launcherPresence";
import { TitleBar } from "../../shell/TitleBar";
import { setSocialConfigForTests } from "../client/config";
import type { KelvoAccount } from "../client";
import { profileSlice } from "../profile/profileSlice";
import { ProfileMenu } from "./ProfileMenu";

const BACKEND = "https://proj.supabase.co";
const ANA: KelvoAccount = { id: "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", username: "Ana_01", email: "ana@example.com" };
const BEN: KelvoAccount = { id: "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb", username: "Ben_01", email: "ben@example.com" };

/** The account members, played by the test: who is signed in, whether it is loading, the sign-outs asked for. */
const session = {
  account: null as KelvoAccount | null,
  busy: false,
  signOuts: 0,
  listeners: new Set<() => void>(),
  set(account: KelvoAccount | null, busy = false) {
    this.account = account;
    this.busy = busy;
    for (const l of this.listeners) l();
  },
};
const subscribe = (l: () => void) => {
  session.listeners.add(l);
  return () => session.listeners.delete(l);
};

const testAccountSlice: StoreSlice = () => {
  const account = useSyncExternalStore(subscribe, () => session.account);
  const busy = useSyncExternalStore(subscribe, () => session.busy);
  return {
    kelvoAccount: account,
    kelvoLoggedIn: account !== null,
    kelvoAuthBusy: busy,
    signOutKelvo: async () => {
      session.signOuts += 1;
    },
    setKelvoAccount: (next: KelvoAccount | null) => session.set(next),
    runKelvoAccountTask: <T,>(task: () => Promise<T>) => task(),
  };
};

let seen: AppStore | null = null;
function Probe() {
  seen = useAppStore();
  return null;
}

beforeEach(() => {
  localStorage.clear();
  setSocialConfigForTests({ supabaseUrl: BACKEND, publishableKey: "k" });
  setLauncherPresenceBackend(null);
  registerFeature({ name: "social", titleBar: [ProfileMenu] });
  session.set(null);
  session.signOuts = 0;
  seen = null;
});

afterEach(() => {
  cleanup();
  setSocialConfigForTests(null);
});

async function renderBar() {
  render(
    <AppStoreProvider slices={[testAccountSlice, profileSlice]}>
      <TitleBar />
      <Probe />
    </AppStoreProvider>,
  );
  await settle();
}

const openPanels = () => screen.queryAllByRole("dialog").map((d) => d.getAttribute("aria-label"));
const menu = () => screen.queryByRole("menu", { name: "Account menu" });
const toggle = () => screen.getByRole("button", { name: "Account menu" });
const switchAccount = async (account: KelvoAccount | null, busy = false) => {
  act(() => session.set(account, busy));
  await settle();
};

describe("the profile trigger", () => {
  const picture = `${BACKEND}/storage/v1/object/public/profile-images/${ANA.id}/avatar.png?v=1`;
  it.each<[string, KelvoAccount | null, boolean, string, string, string | null]>([
    ["loading, no account yet", null, true, "Sign in to Kelvo", "Checking session", null],
    ["signed out", null, false, "Sign in to Kelvo", "Sign in", null],
    ["signed in without a picture", ANA, false, "Customize your Kelvo profile", "Ana_01", null],
    ["signed in with a picture from the backend", { ...ANA, avatarUrl: picture }, false, "Customize your Kelvo profile", "Ana_01", picture],
    ["signed in with a picture from elsewhere", { ...ANA, avatarUrl: "https://evil.example/me.png" }, false, "Customize your Kelvo profile", "Ana_01", null],
    ["signed in while the account reloads", ANA, true, "Customize your Kelvo profile", "Ana_01", null],
  ])("%s", async (_label, account, busy, name, text, src) => {
    session.set(account, busy);
    await renderBar();
    const trigger = screen.getByRole("button", { name });
    expect(trigger.textContent).toBe(text);
    expect(trigger.getAttribute("title")).toBe(name);
    expect(trigger.querySelector("img")?.getAttribute("src") ?? null).toBe(src);
    // Without a picture a person stands in.
    expect(trigger.querySelector("svg") !== null).toBe(src === null);
  });

  it("signed out opens the sign-in dialog, closing the open panel", async () => {
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: "Notifications" }));
    expect(openPanels()).toEqual(["Notifications"]);
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Kelvo" }));
    expect(openPanels()).toEqual([]);
    expect(seen?.modal).toBe("kelvo-auth");
    expect(seen?.profileCard).toBeNull();
  });

  it("signed in opens the own profile card for editing; closing it returns the focus to the trigger", async () => {
    session.set(ANA);
    await renderBar();
    fireEvent.click(toggle());
    fireEvent.click(screen.getByRole("button", { name: "Customize your Kelvo profile" }));
    expect(menu()).toBeNull();
    expect(seen?.modal).toBeNull();
    expect(seen?.profileCard).toMatchObject({ player: { userId: ANA.id, kelvoName: "Ana_01" }, editing: true });
    (document.activeElement as HTMLElement | null)?.blur();
    act(() => seen?.closeProfileCard());
    await settle();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Customize your Kelvo profile" }));
  });

  it("the card closes by itself when the account changes and stays closed when the first one returns", async () => {
    session.set(ANA);
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: "Customize your Kelvo profile" }));
    expect(seen?.profileCard).not.toBeNull();
    await switchAccount(BEN);
    expect(seen?.profileCard).toBeNull();
    await switchAccount(ANA);
    expect(seen?.profileCard).toBeNull();

    // A renamed account keeps it open; signing out closes it.
    fireEvent.click(screen.getByRole("button", { name: "Customize your Kelvo profile" }));
    await switchAccount({ ...ANA, username: "Ana_02" });
    expect(seen?.profileCard).not.toBeNull();
    await switchAccount(null);
    await switchAccount({ ...ANA, username: "Ana_02" });
    expect(seen?.profileCard).toBeNull();
  });
});

describe("the account menu", () => {
  it("is one of the bar's panels: opening it closes the others, its toggle closes it", async () => {
    await renderBar();
    fireEvent.click(screen.getByRole("button", { name: "Downloads" }));
    expect(openPanels()).toEqual(["Downloads"]);
    fireEvent.click(toggle());
    expect(openPanels()).toEqual([]);
    expect(menu()).not.toBeNull();
    expect(toggle().getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Notifications" }));
    expect(menu()).toBeNull();
    expect(openPanels()).toEqual(["Notifications"]);
    fireEvent.click(toggle());
    fireEvent.click(toggle());
    expect(menu()).toBeNull();
    expect(openPanels()).toEqual([]);
  });

  it.each<[string, KelvoAccount | null, string[]]>([
    ["signed out", null, ["Sign in to Kelvo", "Account settings", "Update log", "Sign in / Register"]],
    ["signed in", ANA, ["Customize your Kelvo profile", "Account settings", "Update log", "Sign out"]],
  ])("%s offers its entries under a copy of the trigger", async (_label, account, entries) => {
    session.set(account);
    await renderBar();
    fireEvent.click(toggle());
    const items = screen.getAllByRole("menuitem");
    expect(items.map((i) => i.getAttribute("aria-label") ?? i.textContent)).toEqual(entries);
    expect(items[0]?.textContent).toBe(account ? "Ana_01" : "Sign in");
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0] as HTMLElement, { key: "ArrowUp" });
    expect(document.activeElement).toBe(items.at(-1));
    fireEvent.keyDown(items.at(-1) as HTMLElement, { key: "ArrowDown" });
    expect(document.activeElement).toBe(items[0]);
    // Escape closes it and hands the focus back to the toggle.
    fireEvent.keyDown(items[0] as HTMLElement, { key: "Escape" });
    expect(menu()).toBeNull();
    expect(document.activeElement).toBe(toggle());
  });

  it.each<[string, KelvoAccount | null, string, Partial<Record<"modal", string | null>>, number]>([
    ["account settings, signed out", null, "Account settings", { modal: "kelvo-auth" }, 0],
    ["account settings, signed in", ANA, "Account settings", { modal: "kelvo-account" }, 0],
    ["the update log", ANA, "Update log", { modal: "update-log" }, 0],
    ["sign in / register", null, "Sign in / Register", { modal: "kelvo-auth" }, 0],
    ["sign out, at once", ANA, "Sign out", { modal: null }, 1],
  ])("%s: closes the menu first", async (_label, account, entry, expected, signOuts) => {
    session.set(account);
    await renderBar();
    fireEvent.click(toggle());
    fireEvent.click(screen.getByRole("menuitem", { name: entry }));
    await settle();
    expect(menu()).toBeNull();
    expect(seen?.modal).toBe(expected.modal);
    expect(session.signOuts).toBe(signOuts);
  });

  it("presses on the profile area and its menu neither move nor maximise the window", async () => {
    const bridge = installMockBridge();
    try {
      await renderBar();
      fireEvent.click(toggle());
      for (const target of [menu() as HTMLElement, document.querySelector(".titlebar-profile") as HTMLElement]) {
        fireEvent.mouseDown(target, { button: 0, detail: 1 });
        fireEvent.mouseDown(target, { button: 0, detail: 2 });
      }
      await settle();
      expect(menu()).not.toBeNull();
      expect(bridge.calls("plugin:window|start_dragging")).toHaveLength(0);
      expect(bridge.calls("plugin:window|toggle_maximize")).toHaveLength(0);
    } finally {
      removeBridge();
    }
  });
});
