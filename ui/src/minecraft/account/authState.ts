// The Microsoft account as the window sees it: one state record, the only
// transitions that change it, and the plain rules the screens act on (which
// codes mean an expired session, which toast a failure raises, when the
// session is checked again). Everything here is a plain function of its
// inputs; the hook in useMicrosoftAccount.ts holds the state and the timers.

import type { PublicAccount } from "../../foundation/commands";
import type { UiError } from "../../foundation/errors";

export type { PublicAccount };

export type AuthStatus = "loading" | "authenticating" | "authenticated" | "expired" | "signedOut";

/** `AuthViewState`: the one record behind every account control. */
export interface AuthViewState {
  status: AuthStatus;
  account: PublicAccount | null;
  error: UiError | null;
  progress: string | null;
}

export const INITIAL_AUTH_STATE: AuthViewState = Object.freeze({
  status: "loading",
  account: null,
  error: null,
  progress: null,
});

/** The stage shown before the back end reports its first one. */
export const FIRST_STAGE = "browser-opening";

export type AuthAction =
  | { type: "restoreStarted" }
  | { type: "authenticationStarted" }
  | { type: "progress"; stage: string }
  | { type: "authenticated"; account: PublicAccount }
  | { type: "expired"; error: UiError; account?: PublicAccount | null }
  | { type: "failed"; error: UiError }
  | { type: "signedOut" }
  | { type: "errorCleared" };

/** Every change of the account state goes through here. */
export function authReducer(state: AuthViewState, action: AuthAction): AuthViewState {
  switch (action.type) {
    case "restoreStarted":
      return { status: "loading", account: state.account, error: null, progress: null };
    case "authenticationStarted":
      return { status: "authenticating", account: state.account, error: null, progress: FIRST_STAGE };
    case "progress":
      // A stage event that arrives after the sign-in has ended (answers and
      // events travel separately) must not leave a stale stage on screen.
      if (state.status !== "authenticating" || state.progress === action.stage) return state;
      return { ...state, progress: action.stage };
    case "authenticated":
      return { status: "authenticated", account: action.account, error: null, progress: null };
    case "expired":
      return { status: "expired", account: action.account ?? state.account, error: action.error, progress: null };
    case "failed":
      return { status: "signedOut", account: null, error: action.error, progress: null };
    case "signedOut":
      return { status: "signedOut", account: null, error: null, progress: null };
    case "errorCleared":
      // A dialog opened again starts without the last attempt's error; a
      // sign-in still running keeps its state.
      if (state.error === null || isAuthBusy(state)) return state;
      return { ...state, error: null };
  }
}

/** True only for an authenticated, active session. */
export function isLoggedIn(state: AuthViewState): boolean {
  return state.status === "authenticated" && state.account?.sessionState === "active";
}

/** True while the restore or a sign-in runs. */
export function isAuthBusy(state: AuthViewState): boolean {
  return state.status === "loading" || state.status === "authenticating";
}

/** The account is shown as expired (its name stays, its session does not). */
export function isSessionExpired(state: AuthViewState): boolean {
  return state.account !== null && (state.status === "expired" || state.account.sessionState === "expired");
}

// -------------------------------------------------------------- errors

export const SESSION_CODES: ReadonlySet<string> = new Set(["session_expired", "token_refresh_failed"]);

/** The saved session can no longer be used: the account stays, marked expired. */
export function isSessionError(error: UiError): boolean {
  return SESSION_CODES.has(error.code);
}

export const NATIVE_REQUIRED: UiError = Object.freeze({
  code: "native_required",
  message: "Microsoft sign-in is available in the native launcher.",
});

export type ToastTone = "success" | "info" | "warning" | "error";

export interface ToastText {
  title: string;
  message: string;
  tone: ToastTone;
}

/** The toast a failed sign-in raises. A cancelled one is told calmly. */
export function signInFailureToast(error: UiError): ToastText {
  return {
    title: error.code === "minecraft_not_owned" ? "Minecraft Java not owned" : "Sign-in failed",
    message: error.message,
    tone: error.code === "login_cancelled" ? "info" : "error",
  };
}

/** The toast of a finished sign-in. */
export function signInSuccessToast(account: PublicAccount): ToastText {
  return { title: "Microsoft account connected", message: `${account.username} is ready to use.`, tone: "success" };
}

export const SIGNED_OUT_TOAST: ToastText = Object.freeze({
  title: "Signed out",
  message: "Saved Microsoft and Minecraft credentials were removed.",
  tone: "info",
});

export const NATIVE_REQUIRED_TITLE = "Native launcher required";
export const SIGN_OUT_FAILED_TITLE = "Sign out failed";

/** Left at start when the saved session could not be renewed. */
export const SESSION_EXPIRED_NOTIFICATION = Object.freeze({
  id: "account-session-expired",
  title: "Account session expired",
  message: "Sign in again to continue using Minecraft services.",
  tone: "warning" as const,
  source: "account" as const,
  action: Object.freeze({ label: "Open accounts", modal: "manage-account" }),
});

// ---------------------------------------------------------------- text

/** A stage as the dialog shows it: "xbox-authenticating" → "xbox authenticating". */
export function stageLabel(stage: string): string {
  return stage.replace(/-/g, " ");
}

/** The stage named by an "auth://" event payload, or null. */
export function readStage(payload: unknown): string | null {
  if (typeof payload !== "object" || payload === null) return null;
  const stage = (payload as Record<string, unknown>).stage;
  return typeof stage === "string" && stage !== "" ? stage : null;
}

export const STAGE_EVENTS = [
  "auth://browser-opened",
  "auth://callback-received",
  "auth://xbox-authenticating",
  "auth://minecraft-authenticating",
  "auth://profile-loading",
] as const;

/**
 * Reads a `PublicAccount` answer; null when it is not one (a wrong shape is
 * treated as a failed answer, never shown half-read).
 */
export function readPublicAccount(value: unknown): PublicAccount | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || v.id === "" || typeof v.username !== "string") return null;
  if (v.sessionState !== "active" && v.sessionState !== "expired") return null;
  const out: PublicAccount = { id: v.id, username: v.username, sessionState: v.sessionState };
  if (typeof v.skinPath === "string" && v.skinPath !== "") out.skinPath = v.skinPath;
  if (typeof v.ownsJava === "boolean") out.ownsJava = v.ownsJava;
  return out;
}

// ------------------------------------------------------- session check

/** Checks caused by focus or visibility keep this much time between starts. */
export const CHECK_SPACING_MS = 60_000;
/** A check runs this often whatever the spacing. */
export const FORCED_CHECK_MS = 5 * 60_000;

/**
 * Whether a session check may start now. `lastStartedAt` is when the last
 * check started (null before the first); a forced check ignores the spacing;
 * none starts while another runs.
 */
export function shouldStartCheck(now: number, lastStartedAt: number | null, inFlight: boolean, forced: boolean): boolean {
  if (inFlight) return false;
  if (forced || lastStartedAt === null) return true;
  return now - lastStartedAt >= CHECK_SPACING_MS;
}
