import { describe, expect, it } from "vitest";

import {
  type AuthAction,
  type AuthViewState,
  CHECK_SPACING_MS,
  INITIAL_AUTH_STATE,
  type PublicAccount,
  authReducer,
  isAuthBusy,
  isLoggedIn,
  isSessionError,
  isSessionExpired,
  readPublicAccount,
  readStage,
  shouldStartCheck,
  signInFailureToast,
  stageLabel,
} from "./authState";
import { SKIN_VIEW, raisedCamera, viewSize } from "./skinPose";

const notch: PublicAccount = { id: "069a79f4", username: "Notch", skinPath: "/data/skins/069a79f4-a.png", sessionState: "active" };
const jeb: PublicAccount = { id: "853c80ef", username: "jeb_", sessionState: "active" };
const expiredError = { code: "session_expired", message: "Your Microsoft session has expired. Please sign in again." };
const cancelled = { code: "login_cancelled", message: "The Microsoft sign-in was cancelled." };

const signedIn: AuthViewState = { status: "authenticated", account: notch, error: null, progress: null };
const signingIn: AuthViewState = { status: "authenticating", account: notch, error: null, progress: "xbox-authenticating" };
const failedBefore: AuthViewState = { status: "signedOut", account: null, error: cancelled, progress: null };

describe("the account state's transitions", () => {
  const cases: [string, AuthViewState, AuthAction, AuthViewState][] = [
    ["restore keeps the account and clears error and stage", { ...signingIn, error: cancelled }, { type: "restoreStarted" },
      { status: "loading", account: notch, error: null, progress: null }],
    ["a sign-in starts at browser opening with the old account still shown", { ...signedIn, error: cancelled },
      { type: "authenticationStarted" }, { status: "authenticating", account: notch, error: null, progress: "browser-opening" }],
    ["a stage moves the progress on during a sign-in", signingIn, { type: "progress", stage: "profile-loading" },
      { ...signingIn, progress: "profile-loading" }],
    ["a stage that comes after the sign-in ended changes nothing", signedIn, { type: "progress", stage: "profile-loading" }, signedIn],
    ["a stage after a failure changes nothing", failedBefore, { type: "progress", stage: "callback-received" }, failedBefore],
    ["authenticated replaces the account and clears the rest", { ...signingIn, error: cancelled },
      { type: "authenticated", account: jeb }, { status: "authenticated", account: jeb, error: null, progress: null }],
    ["expired without an account keeps the one shown", signingIn, { type: "expired", error: expiredError },
      { status: "expired", account: notch, error: expiredError, progress: null }],
    ["expired with an account shows that one", signingIn, { type: "expired", error: expiredError, account: jeb },
      { status: "expired", account: jeb, error: expiredError, progress: null }],
    ["expired at start has no account to keep", INITIAL_AUTH_STATE, { type: "expired", error: expiredError },
      { status: "expired", account: null, error: expiredError, progress: null }],
    ["failed drops the account and keeps the error", signingIn, { type: "failed", error: cancelled }, failedBefore],
    ["signed out clears everything", { ...signedIn, error: cancelled }, { type: "signedOut" },
      { status: "signedOut", account: null, error: null, progress: null }],
    ["clearing the error keeps the rest", failedBefore, { type: "errorCleared" }, { ...failedBefore, error: null }],
    ["clearing keeps an expired account's status", { status: "expired", account: notch, error: expiredError, progress: null },
      { type: "errorCleared" }, { status: "expired", account: notch, error: null, progress: null }],
    ["clearing changes nothing while a sign-in runs", { ...signingIn, error: cancelled }, { type: "errorCleared" },
      { ...signingIn, error: cancelled }],
  ];
  it.each(cases)("%s", (_name, before, action, after) => {
    const frozen = Object.freeze({ ...before });
    expect(authReducer(frozen, action)).toEqual(after);
  });

  it("starts loading with nothing", () => {
    expect(INITIAL_AUTH_STATE).toEqual({ status: "loading", account: null, error: null, progress: null });
  });
});

describe("what the screens derive", () => {
  const expiredAccount: PublicAccount = { ...notch, sessionState: "expired" };
  const table: [string, AuthViewState, { loggedIn: boolean; busy: boolean; expired: boolean }][] = [
    ["loading", INITIAL_AUTH_STATE, { loggedIn: false, busy: true, expired: false }],
    ["signing in over an account", signingIn, { loggedIn: false, busy: true, expired: false }],
    ["signed in", signedIn, { loggedIn: true, busy: false, expired: false }],
    ["authenticated but the back end says the session expired", { ...signedIn, account: expiredAccount },
      { loggedIn: false, busy: false, expired: true }],
    ["expired", { ...signedIn, status: "expired", error: expiredError }, { loggedIn: false, busy: false, expired: true }],
    ["signed out", failedBefore, { loggedIn: false, busy: false, expired: false }],
  ];
  it.each(table)("%s", (_name, state, want) => {
    expect({ loggedIn: isLoggedIn(state), busy: isAuthBusy(state), expired: isSessionExpired(state) }).toEqual(want);
  });
});

describe("sign-in failures", () => {
  it.each([
    ["minecraft_not_owned", "Minecraft Java not owned", "error"],
    ["login_cancelled", "Sign-in failed", "info"],
    ["session_expired", "Sign-in failed", "error"],
    ["token_refresh_failed", "Sign-in failed", "error"],
    ["xbox_child_account", "Sign-in failed", "error"],
    ["internal", "Sign-in failed", "error"],
  ])("%s gives the toast %s (%s) with the back end's message", (code, title, tone) => {
    expect(signInFailureToast({ code, message: "The back end's sentence." })).toEqual({
      title,
      message: "The back end's sentence.",
      tone,
    });
  });

  it("only an expired or unrenewable session keeps the account", () => {
    const kept = ["session_expired", "token_refresh_failed", "minecraft_not_owned", "login_cancelled", "internal"].filter((code) =>
      isSessionError({ code, message: "" }),
    );
    expect(kept).toEqual(["session_expired", "token_refresh_failed"]);
  });
});

describe("reading the back end", () => {
  it("turns stage hyphens into spaces", () => {
    expect(stageLabel("xbox-authenticating")).toBe("xbox authenticating");
    expect(stageLabel("browser-opening")).toBe("browser opening");
  });

  it("reads the stage of an event payload", () => {
    expect(readStage({ stage: "callback-received" })).toBe("callback-received");
    for (const bad of [null, "callback-received", { stage: 3 }, { stage: "" }, {}]) expect(readStage(bad)).toBeNull();
  });

  it("reads an account and refuses what is not one", () => {
    expect(readPublicAccount({ ...notch, ownsJava: true })).toEqual({ ...notch, ownsJava: true });
    // An empty skin path is no skin.
    expect(readPublicAccount({ id: "a", username: "A", skinPath: "", sessionState: "expired" })).toEqual({
      id: "a",
      username: "A",
      sessionState: "expired",
    });
    for (const bad of [
      null,
      [notch],
      { ...notch, id: 7 },
      { ...notch, id: "" },
      { ...notch, username: null },
      { ...notch, sessionState: "valid" },
      { id: "a", username: "A" },
    ]) {
      expect(readPublicAccount(bad)).toBeNull();
    }
  });
});

describe("the session check's spacing", () => {
  const t0 = 1_000_000;
  it.each([
    ["the first check", t0, null, false, false, true],
    ["a focus 59 s after the last start", t0 + CHECK_SPACING_MS - 1000, t0, false, false, false],
    ["a focus 60 s after the last start", t0 + CHECK_SPACING_MS, t0, false, false, true],
    ["the timer right after a check", t0 + 10, t0, false, true, true],
    ["anything while a check runs", t0 + 10 * CHECK_SPACING_MS, t0, true, true, false],
  ] as const)("%s", (_name, now, last, inFlight, forced, want) => {
    expect(shouldStartCheck(now, last, inFlight, forced)).toBe(want);
  });
});

describe("the skin preview's camera", () => {
  it("raises the camera to 18 and keeps its distance", () => {
    const d = 4.5 + 16.5 / Math.tan((SKIN_VIEW.fov / 360) * Math.PI) / SKIN_VIEW.zoom;
    const p = raisedCamera(d);
    expect(p.x).toBe(0);
    expect(p.y).toBe(18);
    expect(Math.hypot(p.x, p.y, p.z)).toBeCloseTo(d, 9);
  });

  it("keeps at least 1 of horizontal offset for a camera closer than the height", () => {
    for (const d of [0, 10, 18, Number.NaN]) expect(raisedCamera(d)).toEqual({ x: 0, y: 18, z: 1 });
  });

  it("draws at least one pixel each way", () => {
    expect(viewSize(0, 0)).toEqual({ width: 1, height: 1 });
    expect(viewSize(240.7, Number.NaN)).toEqual({ width: 240, height: 1 });
  });
});
