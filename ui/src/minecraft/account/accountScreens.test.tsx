// @vitest-environment jsdom
// The account card, the two dialogs and the skin preview against the real
// store with the account slice, the back end played by the mock bridge and
// the skin viewer by a recording stand-in (jsdom has no WebGL).
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, removeBridge, type MockBridge } from "../../foundation/mockBridge";
import { resetSettingsStoreForTests } from "../../settings/settings";
import { type AppStore, AppStoreProvider, useAppStore } from "../../shell/AppStore";
import { ModalHost } from "../../shell/ModalHost";
import type { PublicAccount } from "./authState";
import { microsoftAccountSlice } from "./accountSlice";
import { HomeAccountCard } from "./HomeAccountCard";
import { loadSkinViewer, SkinPreview } from "./SkinPreview";

const viewers = vi.hoisted(() => [] as FakeViewer[]);

interface FakeViewer {
  options: Record<string, unknown>;
  loads: [string, unknown][];
  renders: { bodyYaw: number; headYaw: number; camera: [number, number, number]; lookAt: number[] }[];
  sizes: [number, number][];
  disposed: boolean;
  autoRotate: boolean;
  animation: unknown;
  globalLight: { intensity: number };
  cameraLight: { intensity: number };
  settleLoad: (ok: boolean) => void;
}

vi.mock("skinview3d", () => {
  class SkinViewer implements Partial<FakeViewer> {
    options: Record<string, unknown>;
    loads: [string, unknown][] = [];
    renders: FakeViewer["renders"] = [];
    sizes: [number, number][] = [];
    disposed = false;
    autoRotate = true;
    animation: unknown = "walking";
    globalLight = { intensity: 3 };
    cameraLight = { intensity: 0.6 };
    settleLoad: (ok: boolean) => void = () => undefined;
    playerObject = { rotation: { y: 0 }, skin: { head: { rotation: { y: 0 } } } };
    private pos = [0, 0, 118.66];
    private look: number[] = [];
    camera = {
      position: {
        length: () => Math.hypot(this.pos[0]!, this.pos[1]!, this.pos[2]!),
        set: (x: number, y: number, z: number) => {
          this.pos = [x, y, z];
        },
      },
      lookAt: (...p: number[]) => {
        this.look = p;
      },
    };
    constructor(options: Record<string, unknown>) {
      this.options = options;
      viewers.push(this as unknown as FakeViewer);
    }
    loadSkin(source: string, options: unknown) {
      this.loads.push([source, options]);
      return new Promise<void>((resolve, reject) => {
        this.settleLoad = (ok) => (ok ? resolve() : reject(new Error("bad image")));
      });
    }
    render() {
      this.renders.push({
        bodyYaw: this.playerObject.rotation.y,
        headYaw: this.playerObject.skin.head.rotation.y,
        camera: [this.pos[0]!, this.pos[1]!, this.pos[2]!],
        lookAt: this.look,
      });
    }
    setSize(w: number, h: number) {
      this.sizes.push([w, h]);
    }
    dispose() {
      this.disposed = true;
    }
  }
  return { SkinViewer };
});

const notch: PublicAccount = { id: "069a79f4", username: "Notch", skinPath: "/d/skins/069a79f4-a.png", sessionState: "active" };
const EXPIRED = { code: "session_expired", message: "Your Microsoft session has expired. Please sign in again." };

let bridge: MockBridge | null;

async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

let store: AppStore | null = null;
function Probe() {
  store = useAppStore();
  return null;
}

/** The store with the account slice, the card and the modal host. */
async function mountScreens(restore?: { ok: boolean; value: unknown }) {
  render(
    <AppStoreProvider slices={[microsoftAccountSlice]}>
      <Probe />
      <HomeAccountCard />
      <ModalHost />
    </AppStoreProvider>,
  );
  await settle();
  if (bridge && restore) {
    const call = bridge.calls("get_active_account")[0];
    if (!call) throw new Error("no restore");
    act(() => bridge!.reply(call.id, restore.ok, restore.value));
    await settle();
  }
}

const card = () => screen.getByRole("region", { name: "Microsoft account" });
const dialog = () => screen.getByRole("dialog");
const lastCall = (cmd: string) => {
  const calls = bridge!.calls(cmd);
  return calls[calls.length - 1]!;
};

beforeEach(() => {
  localStorage.clear();
  resetSettingsStoreForTests();
  viewers.length = 0;
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
});

afterEach(() => {
  cleanup();
  removeBridge();
  store = null;
});


// The 3D library is loaded on first use; load it once so every preview
// below is made at once.
beforeAll(async () => {
  await loadSkinViewer();
});

describe("the home account card", () => {
  it("signed in: the name, manage and add open their dialogs, and log out signs out at once", async () => {
    await mountScreens({ ok: true, value: notch });
    expect(card().className).toContain("is-logged-in");
    expect(within(card()).getByText("Notch")).toBeTruthy();
    expect(within(card()).queryByText("MICROSOFT ACCOUNT")).toBeNull();

    fireEvent.click(within(card()).getByRole("button", { name: "Manage Account" }));
    expect(store!.modal).toBe("manage-account");
    act(() => store!.closeModal());
    fireEvent.click(within(card()).getByRole("button", { name: "Add account" }));
    expect(store!.modal).toBe("add-account");
    expect(within(card()).getByRole("button", { name: "Add account" }).getAttribute("title")).toBe("Add account");
    act(() => store!.closeModal());

    fireEvent.click(within(card()).getByRole("button", { name: "Log out..." }));
    await settle();
    act(() => bridge!.reply(lastCall("sign_out").id, true, null));
    await settle();
    expect(within(card()).getByText("Not signed in")).toBeTruthy();
    expect(store!.toasts.map((t) => [t.title, t.message, t.tone])).toEqual([
      ["Signed out", "Saved Microsoft and Minecraft credentials were removed.", "info"],
    ]);
  });

  it("with an expired account shows the name in grey, the chip and Sign In", async () => {
    await mountScreens({ ok: true, value: notch });
    act(() => {
      void store!.beginMicrosoftLogin();
    });
    expect(within(card()).getByRole("button", { name: "Signing in..." })).toHaveProperty("disabled", true);
    expect(within(card()).getByRole("button", { name: "Add account" })).toHaveProperty("disabled", true);
    act(() => bridge!.reply(lastCall("begin_microsoft_login").id, false, EXPIRED));
    await settle();
    expect(card().className).toContain("is-logged-out");
    expect(within(card()).getByText("Notch")).toBeTruthy();
    expect(within(card()).getByText("MICROSOFT ACCOUNT")).toBeTruthy();
    expect(within(card()).getByRole("img", { name: "Minecraft skin preview" }).className).toContain("is-grey");
    expect(within(card()).queryByRole("button", { name: "Log out..." })).toBeNull();
    // Signed out, Sign In starts the sign-in directly (no dialog).
    fireEvent.click(within(card()).getByRole("button", { name: "Sign In" }));
    expect(store!.modal).toBeNull();
    expect(bridge!.calls("begin_microsoft_login")).toHaveLength(2);
  });

  it("outside the desktop app shows Not signed in and Sign In raises Native launcher required", async () => {
    removeBridge();
    bridge = null;
    await mountScreens();
    expect(within(card()).getByText("Not signed in")).toBeTruthy();
    fireEvent.click(within(card()).getByRole("button", { name: "Sign In" }));
    await settle();
    expect(store!.toasts.map((t) => [t.title, t.message, t.tone])).toEqual([
      ["Native launcher required", "Microsoft sign-in is available in the native launcher.", "warning"],
    ]);
    // No skin is loaded outside the desktop app; one frame is drawn.
    expect(viewers[0]?.loads).toEqual([]);
    expect(viewers[0]?.renders).toHaveLength(1);
  });
});

describe("the add-account dialog", () => {
  it("shows browser opening right after the start, then each stage, and closes when connected", async () => {
    await mountScreens({ ok: true, value: null });
    act(() => store!.openModal("add-account"));
    expect(within(dialog()).getByRole("heading", { name: "Add an account" })).toBeTruthy();
    expect(within(dialog()).getByText("Required for licensed Java play")).toBeTruthy();
    fireEvent.click(within(dialog()).getByRole("button", { name: /Microsoft account/ }));
    const provider = within(dialog()).getByRole("button", { name: /Waiting for Microsoft\.\.\./ });
    expect(provider).toHaveProperty("disabled", true);
    expect(within(provider).getByText("browser opening")).toBeTruthy();

    act(() => bridge!.reply(lastCall("begin_microsoft_login").id, true, { requestId: "r1", expiresAt: 1 }));
    await settle();
    const listens = bridge!.calls("plugin:event|listen");
    for (const stage of ["browser-opened", "callback-received", "xbox-authenticating"]) {
      const index = listens.findIndex((m) => m.args.event === `auth://${stage}`);
      act(() => bridge!.event(100 + index, `auth://${stage}`, { stage }));
      expect(within(provider).getByText(stage.replace(/-/g, " "))).toBeTruthy();
    }
    act(() => bridge!.reply(lastCall("complete_microsoft_login").id, true, notch));
    await settle();
    expect(store!.modal).toBeNull();
    expect(store!.toasts.map((t) => t.title)).toEqual(["Microsoft account connected"]);
  });

  it("a cancelled sign-in keeps the dialog with the message below and an info toast", async () => {
    await mountScreens({ ok: true, value: null });
    act(() => store!.openModal("add-account"));
    bridge!.answer("begin_microsoft_login", { requestId: "r1", expiresAt: 1 });
    bridge!.reject("complete_microsoft_login", { code: "login_cancelled", message: "The sign-in was cancelled." });
    fireEvent.click(within(dialog()).getByRole("button", { name: /Microsoft account/ }));
    await settle();
    expect(within(dialog()).getByRole("alert").textContent).toBe("The sign-in was cancelled.");
    expect(store!.toasts.map((t) => [t.title, t.tone])).toEqual([["Sign-in failed", "info"]]);
    fireEvent.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    expect(store!.modal).toBeNull();
  });

  it("opened again, starts without the last attempt's error", async () => {
    await mountScreens({ ok: true, value: null });
    act(() => store!.openModal("add-account"));
    bridge!.reject("begin_microsoft_login", {
      code: "client_id_missing",
      message: "Microsoft sign-in is not set up in this copy of Kelvo Launcher.",
    });
    fireEvent.click(within(dialog()).getByRole("button", { name: /Microsoft account/ }));
    await settle();
    expect(within(dialog()).getByRole("alert").textContent).toBe("Microsoft sign-in is not set up in this copy of Kelvo Launcher.");
    fireEvent.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    await settle();
    act(() => store!.openModal("add-account"));
    await settle();
    expect(within(dialog()).queryByRole("alert")).toBeNull();
  });
});

describe("the accounts dialog", () => {
  it("with an expired account: the row says Session expired and is not marked active; Sign out signs out", async () => {
    await mountScreens({ ok: true, value: notch });
    bridge!.reject("begin_microsoft_login", EXPIRED);
    await act(() => store!.beginMicrosoftLogin());
    act(() => store!.openModal("manage-account"));
    const d = dialog();
    expect(within(d).getByRole("heading", { name: "Accounts" })).toBeTruthy();
    expect(within(d).getByText("This Microsoft account is used for Minecraft services.")).toBeTruthy();
    expect(within(d).getByText("Microsoft · Session expired")).toBeTruthy();
    expect(d.querySelector(".account-row")?.className).toContain("is-inactive");
    expect(within(d).getByRole("alert").textContent).toBe(EXPIRED.message);
    expect(within(d).getByRole("button", { name: "Sign in with another account" })).toBeTruthy();
    bridge!.answer("sign_out", null);
    fireEvent.click(within(d).getByRole("button", { name: "Sign out" }));
    await settle();
    expect(bridge!.calls("sign_out")).toHaveLength(1);
    expect(store!.modal).toBeNull();
  });

  it("signed in: an active row; without an account: the provider button and Sign in", async () => {
    await mountScreens({ ok: true, value: notch });
    act(() => store!.openModal("manage-account"));
    expect(within(dialog()).getByText("Microsoft · Active")).toBeTruthy();
    expect(dialog().querySelector(".account-row")?.className).toContain("is-active");
    expect(within(dialog()).getByText("N")).toBeTruthy();
    bridge!.reject("sign_out", { code: "account_store_failed", message: "Not saved." });
    fireEvent.click(within(dialog()).getByRole("button", { name: "Sign out" }));
    await settle();
    // A refused sign-out leaves the dialog and the account.
    expect(store!.modal).toBe("manage-account");
    expect(store!.toasts.map((t) => [t.title, t.message])).toEqual([["Sign out failed", "Not saved."]]);

    bridge!.answer("sign_out", null);
    fireEvent.click(within(dialog()).getByRole("button", { name: "Sign out" }));
    await settle();
    act(() => store!.openModal("manage-account"));
    const d = dialog();
    expect(within(d).getByText("Connect a Microsoft account that owns Minecraft Java Edition.")).toBeTruthy();
    expect(within(d).getByRole("button", { name: /Microsoft account.*Required for licensed Java play/ })).toBeTruthy();
    expect(within(d).queryByRole("button", { name: "Sign out" })).toBeNull();
    fireEvent.click(within(d).getByRole("button", { name: "Done" }));
    expect(store!.modal).toBeNull();
  });
});

describe("the skin preview", () => {
  it("loads the skin by its local address with wide arms, then poses and draws one still frame", async () => {
    render(<SkinPreview skinPath="/d/skins/a.png" />);
    const v = viewers[0]!;
    expect(v.options).toMatchObject({ fov: 24, zoom: 0.68, enableControls: false, renderPaused: true });
    expect(v.autoRotate).toBe(false);
    expect(v.animation).toBeNull();
    expect([v.globalLight.intensity, v.cameraLight.intensity]).toEqual([2.15, 0.7]);
    expect(v.loads).toEqual([["kelvo-asset://localhost/%2Fd%2Fskins%2Fa.png", { model: "default" }]]);
    expect(v.renders).toHaveLength(0);
    await act(async () => v.settleLoad(false));
    expect(v.renders).toHaveLength(1);
    const frame = v.renders[0]!;
    expect([frame.bodyYaw, frame.headYaw]).toEqual([1, -0.32]);
    expect(frame.camera[1]).toBe(18);
    expect(Math.hypot(...frame.camera)).toBeCloseTo(118.66, 6);
    expect(frame.lookAt).toEqual([0, 0.8, 0]);
  });

  it("a new skin path or leaving disposes the viewer", async () => {
    const view = render(<SkinPreview skinPath="/d/skins/a.png" />);
    view.rerender(<SkinPreview skinPath="/d/skins/b.png" />);
    expect(viewers).toHaveLength(2);
    expect(viewers[0]!.disposed).toBe(true);
    // A load that settles after its viewer went draws nothing.
    await act(async () => viewers[0]!.settleLoad(true));
    expect(viewers[0]!.renders).toHaveLength(0);
    view.unmount();
    expect(viewers[1]!.disposed).toBe(true);
  });
});
