// @vitest-environment jsdom
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { installMockBridge, removeBridge, type MockBridge, type SentInvoke } from "../../foundation/mockBridge";
import { CHECK_SPACING_MS, FORCED_CHECK_MS, type PublicAccount, STAGE_EVENTS } from "./authState";
import { type AccountFeedback, useMicrosoftAccount } from "./useMicrosoftAccount";

const notch: PublicAccount = { id: "069a79f4", username: "Notch", skinPath: "/d/skins/069a79f4-a.png", sessionState: "active" };
const jeb: PublicAccount = { id: "853c80ef", username: "jeb_", sessionState: "active" };
const EXPIRED = { code: "session_expired", message: "Your Microsoft session has expired. Please sign in again." };

let bridge: MockBridge;

// Replies of the mock arrive as microtasks; timers may be fake, so no
// setTimeout here.
async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i++) await Promise.resolve();
  });
}

function feedback() {
  const fb = {
    notify: vi.fn<AccountFeedback["notify"]>(),
    pushNotification: vi.fn<AccountFeedback["pushNotification"]>(),
    closeModal: vi.fn<AccountFeedback["closeModal"]>(),
    openModal: vi.fn<AccountFeedback["openModal"]>(),
  };
  return fb;
}

function pending(cmd: string): SentInvoke {
  const calls = bridge.calls(cmd);
  const last = calls[calls.length - 1];
  if (!last) throw new Error(`${cmd} was not called`);
  return last;
}

/** Delivers a back-end event to the listener registered for its name. */
function emit(name: string, payload: unknown): void {
  const listens = bridge.calls("plugin:event|listen");
  const index = listens.findIndex((m) => m.args.event === name);
  if (index < 0) throw new Error(`nobody listens to ${name}`);
  act(() => bridge.event(100 + index, name, payload));
}

async function mount(restore: { ok: boolean; value: unknown } | "hold" = { ok: true, value: null }) {
  const fb = feedback();
  const view = renderHook(() => useMicrosoftAccount(fb));
  await settle();
  if (restore !== "hold") {
    act(() => bridge.reply(pending("get_active_account").id, restore.ok, restore.value));
    await settle();
  }
  return { fb, view, now: () => view.result.current };
}

beforeEach(() => {
  bridge = installMockBridge();
  bridge.answer("plugin:event|unlisten", null);
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

describe("restore at start", () => {
  it("listens to the five stage events and is busy until the answer", async () => {
    const { now, fb } = await mount("hold");
    expect(bridge.calls("plugin:event|listen").map((m) => m.args.event)).toEqual([...STAGE_EVENTS]);
    expect(now().authBusy).toBe(true);
    expect(now().authState.status).toBe("loading");
    act(() => bridge.reply(pending("get_active_account").id, true, notch));
    await settle();
    expect(now().account).toEqual(notch);
    expect(now().loggedIn).toBe(true);
    expect(now().authBusy).toBe(false);
    expect(fb.notify).not.toHaveBeenCalled();
  });

  it("an empty answer is signed out", async () => {
    const { now } = await mount({ ok: true, value: null });
    expect(now().authState).toEqual({ status: "signedOut", account: null, error: null, progress: null });
  });

  it.each(["session_expired", "token_refresh_failed"])(
    "%s marks the session expired and leaves a notification to the accounts dialog, without a toast",
    async (code) => {
      const { now, fb } = await mount({ ok: false, value: { code, message: "Renew failed." } });
      expect(now().authState).toEqual({ status: "expired", account: null, error: { code, message: "Renew failed." }, progress: null });
      expect(now().loggedIn).toBe(false);
      expect(fb.pushNotification).toHaveBeenCalledTimes(1);
      expect(fb.pushNotification.mock.calls[0]?.[0]).toMatchObject({
        id: "account-session-expired",
        title: "Account session expired",
        message: "Sign in again to continue using Minecraft services.",
        tone: "warning",
        source: "account",
        action: { label: "Open accounts", modal: "manage-account" },
      });
      expect(fb.notify).not.toHaveBeenCalled();
    },
  );

  it("any other failure is signed out with its error and nothing is announced", async () => {
    const { now, fb } = await mount({ ok: false, value: { code: "account_store_locked", message: "Locked." } });
    expect(now().authState).toEqual({ status: "signedOut", account: null, error: { code: "account_store_locked", message: "Locked." }, progress: null });
    expect(fb.pushNotification).not.toHaveBeenCalled();
    expect(fb.notify).not.toHaveBeenCalled();
  });

  it("an answer that is not an account is a failure, not half an account", async () => {
    const { now } = await mount({ ok: true, value: { id: 5, username: "x" } });
    expect(now().account).toBeNull();
    expect(now().authError).toEqual({ code: "internal", message: "Authentication could not be completed." });
  });
});

describe("outside the desktop app", () => {
  it("is signed out at once, sends nothing, and refuses a sign-in with a warning", async () => {
    removeBridge();
    const fb = feedback();
    const { result } = renderHook(() => useMicrosoftAccount(fb));
    await settle();
    expect(result.current.authState.status).toBe("signedOut");
    await act(() => result.current.beginMicrosoftLogin());
    expect(result.current.authError).toEqual({
      code: "native_required",
      message: "Microsoft sign-in is available in the native launcher.",
    });
    expect(fb.notify).toHaveBeenCalledWith(
      "Native launcher required",
      "Microsoft sign-in is available in the native launcher.",
      "warning",
    );
    // Sign-out clears the window's state without a command.
    await act(() => result.current.signOut());
    expect(fb.notify).toHaveBeenLastCalledWith("Signed out", "Saved Microsoft and Minecraft credentials were removed.", "info");
    expect(bridge?.sent ?? []).toEqual([]);
  });
});

describe("sign-in", () => {
  it("shows browser opening, follows each stage, and ends connected", async () => {
    const { now, fb } = await mount();
    let done!: Promise<void>;
    act(() => {
      done = now().beginMicrosoftLogin();
    });
    expect(now().authProgress).toBe("browser-opening");
    expect(now().authBusy).toBe(true);
    act(() => bridge.reply(pending("begin_microsoft_login").id, true, { requestId: "req-42", expiresAt: 1 }));
    await settle();
    expect(pending("complete_microsoft_login").args).toEqual({ requestId: "req-42" });
    const seen: (string | null)[] = [];
    for (const name of STAGE_EVENTS) {
      emit(name, { stage: name.slice("auth://".length) });
      seen.push(now().authProgress);
    }
    expect(seen).toEqual(["browser-opened", "callback-received", "xbox-authenticating", "minecraft-authenticating", "profile-loading"]);
    act(() => bridge.reply(pending("complete_microsoft_login").id, true, notch));
    await act(() => done);
    expect(now().authState).toEqual({ status: "authenticated", account: notch, error: null, progress: null });
    expect(fb.closeModal).toHaveBeenCalledTimes(1);
    expect(fb.notify).toHaveBeenCalledWith("Microsoft account connected", "Notch is ready to use.", "success");
    // A stage event that trails the answer leaves no stage behind.
    emit("auth://profile-loading", { stage: "profile-loading" });
    expect(now().authProgress).toBeNull();
  });

  it("a second press while a sign-in runs starts nothing", async () => {
    const { now } = await mount();
    act(() => {
      void now().beginMicrosoftLogin();
      void now().beginMicrosoftLogin();
    });
    await settle();
    expect(bridge.calls("begin_microsoft_login")).toHaveLength(1);
  });

  it.each([
    ["login_cancelled", "Sign-in failed", "info"],
    ["minecraft_not_owned", "Minecraft Java not owned", "error"],
    ["xbox_child_account", "Sign-in failed", "error"],
  ])("%s leaves the window signed out with the error and toasts %s (%s)", async (code, title, tone) => {
    const { now, fb } = await mount({ ok: true, value: notch });
    bridge.answer("begin_microsoft_login", { requestId: "r", expiresAt: 1 });
    bridge.reject("complete_microsoft_login", { code, message: `The ${code} sentence.` });
    await act(() => now().beginMicrosoftLogin());
    expect(now().authState).toEqual({ status: "signedOut", account: null, error: { code, message: `The ${code} sentence.` }, progress: null });
    expect(fb.notify).toHaveBeenCalledWith(title, `The ${code} sentence.`, tone);
    expect(fb.closeModal).not.toHaveBeenCalled();
  });

  it("an expired session keeps the earlier account, shown as expired", async () => {
    const { now, fb } = await mount({ ok: true, value: notch });
    bridge.answer("begin_microsoft_login", { requestId: "r", expiresAt: 1 });
    bridge.reject("complete_microsoft_login", EXPIRED);
    await act(() => now().beginMicrosoftLogin());
    expect(now().authState).toEqual({ status: "expired", account: notch, error: EXPIRED, progress: null });
    expect(now().loggedIn).toBe(false);
    expect(fb.notify).toHaveBeenCalledWith("Sign-in failed", EXPIRED.message, "error");
  });

  it("a failure to start the browser is read through the sign-in normaliser", async () => {
    const { now, fb } = await mount();
    bridge.reject("begin_microsoft_login", "not a structured error");
    await act(() => now().beginMicrosoftLogin());
    expect(bridge.calls("complete_microsoft_login")).toHaveLength(0);
    expect(now().authError).toEqual({ code: "internal", message: "Authentication could not be completed." });
    expect(fb.notify).toHaveBeenCalledWith("Sign-in failed", "Authentication could not be completed.", "error");
  });
});

describe("sign-out", () => {
  it("a refused sign-out keeps the account and says so", async () => {
    const { now, fb } = await mount({ ok: true, value: notch });
    bridge.reject("sign_out", { code: "account_store_failed", message: "The saved accounts could not be saved." });
    await act(() => now().signOut());
    expect(now().loggedIn).toBe(true);
    expect(fb.notify).toHaveBeenCalledWith("Sign out failed", "The saved accounts could not be saved.", "error");
    expect(fb.closeModal).not.toHaveBeenCalled();
  });

  it("signs out, closes the dialog and confirms", async () => {
    const { now, fb } = await mount({ ok: true, value: notch });
    bridge.answer("sign_out", null);
    await act(() => now().signOut());
    expect(now().authState).toEqual({ status: "signedOut", account: null, error: null, progress: null });
    expect(fb.closeModal).toHaveBeenCalledTimes(1);
    expect(fb.notify).toHaveBeenCalledWith("Signed out", "Saved Microsoft and Minecraft credentials were removed.", "info");
  });
});

describe("the session check while signed in", () => {
  const checks = () => bridge.calls("get_active_account").length - 1; // the first was the restore

  async function signedInWithClock() {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(1_700_000_000_000);
    return mount({ ok: true, value: notch });
  }

  it("two focus changes within 60 seconds check once; the 5-minute timer still checks", async () => {
    const { now } = await signedInWithClock();
    act(() => window.dispatchEvent(new Event("focus")));
    act(() => bridge.reply(pending("get_active_account").id, true, notch));
    await settle();
    act(() => vi.advanceTimersByTime(CHECK_SPACING_MS - 1000));
    act(() => window.dispatchEvent(new Event("focus")));
    expect(checks()).toBe(1);
    act(() => vi.advanceTimersByTime(FORCED_CHECK_MS - (CHECK_SPACING_MS - 1000)));
    expect(checks()).toBe(2);
    act(() => bridge.reply(pending("get_active_account").id, true, notch));
    await settle();
    expect(now().loggedIn).toBe(true);
  });

  it("no check starts while one runs, and a visible page counts like a focus", async () => {
    await signedInWithClock();
    act(() => window.dispatchEvent(new Event("focus")));
    act(() => vi.advanceTimersByTime(FORCED_CHECK_MS));
    Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    expect(checks()).toBe(1);
    act(() => bridge.reply(pending("get_active_account").id, true, notch));
    await settle();
    act(() => document.dispatchEvent(new Event("visibilitychange")));
    expect(checks()).toBe(2);
  });

  it("a renamed account shows at once; an expired session turns the check off quietly", async () => {
    const { now, fb } = await signedInWithClock();
    act(() => window.dispatchEvent(new Event("focus")));
    act(() => bridge.reply(pending("get_active_account").id, true, { ...notch, username: "Notch2" }));
    await settle();
    expect(now().account?.username).toBe("Notch2");

    act(() => vi.advanceTimersByTime(FORCED_CHECK_MS));
    act(() => bridge.reply(pending("get_active_account").id, false, EXPIRED));
    await settle();
    expect(now().authState.status).toBe("expired");
    expect(now().account?.username).toBe("Notch2");
    expect(fb.notify).not.toHaveBeenCalled();
    expect(fb.pushNotification).not.toHaveBeenCalled();
    // Expired: no more checks.
    act(() => vi.advanceTimersByTime(3 * FORCED_CHECK_MS));
    act(() => window.dispatchEvent(new Event("focus")));
    expect(checks()).toBe(2);
  });

  it("other failures of a check are ignored", async () => {
    const { now } = await signedInWithClock();
    act(() => window.dispatchEvent(new Event("focus")));
    act(() => bridge.reply(pending("get_active_account").id, false, { code: "service_unavailable", message: "Down." }));
    await settle();
    expect(now().loggedIn).toBe(true);
    expect(now().authError).toBeNull();
  });

  it("a check that answers after sign-out does not bring the account back", async () => {
    const { now } = await signedInWithClock();
    act(() => window.dispatchEvent(new Event("focus")));
    const check = pending("get_active_account");
    bridge.answer("sign_out", null);
    await act(() => now().signOut());
    act(() => bridge.reply(check.id, true, notch));
    await settle();
    expect(now().account).toBeNull();
    expect(now().authState.status).toBe("signedOut");
  });

  it("a check that answers after a new sign-in began is dropped", async () => {
    const { now } = await signedInWithClock();
    act(() => window.dispatchEvent(new Event("focus")));
    const check = pending("get_active_account");
    act(() => {
      void now().beginMicrosoftLogin();
    });
    act(() => bridge.reply(check.id, false, EXPIRED));
    await settle();
    expect(now().authState.status).toBe("authenticating");
    act(() => bridge.reply(pending("begin_microsoft_login").id, true, { requestId: "r", expiresAt: 1 }));
    await settle();
    act(() => bridge.reply(pending("complete_microsoft_login").id, true, jeb));
    await settle();
    expect(now().account).toEqual(jeb);
  });
});

describe("leaving", () => {
  it("removes every stage listener when the store goes", async () => {
    const { view } = await mount();
    view.unmount();
    await settle();
    expect(bridge.calls("plugin:event|unlisten")).toHaveLength(STAGE_EVENTS.length);
  });
});
