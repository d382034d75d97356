// The Microsoft account for the window's life: the restore at start, the
// browser sign-in and its stages, the session check while signed in, and
// sign-out. The application store calls this hook once and hands its members
// to every screen; the hook itself only needs the store's feedback actions.

import { useCallback, useEffect, useMemo, useReducer, useRef } from "react";

import { invokeCommand, isDesktopApp } from "../../foundation/desktop";
import { normalizeAuthError, type UiError } from "../../foundation/errors";
import { listenWhileLive } from "../../foundation/events";
import { startPolling } from "../../foundation/polling";
import type { ModalId } from "../../shell/feedback";
import {
  type AuthViewState,
  FORCED_CHECK_MS,
  INITIAL_AUTH_STATE,
  NATIVE_REQUIRED,
  NATIVE_REQUIRED_TITLE,
  type PublicAccount,
  SESSION_EXPIRED_NOTIFICATION,
  SIGN_OUT_FAILED_TITLE,
  SIGNED_OUT_TOAST,
  STAGE_EVENTS,
  type ToastTone,
  authReducer,
  isAuthBusy,
  isLoggedIn,
  isSessionError,
  readPublicAccount,
  readStage,
  shouldStartCheck,
  signInFailureToast,
  signInSuccessToast,
} from "./authState";

/** The account members of the application store. */
export interface MicrosoftAccountMembers {
  account: PublicAccount | null;
  loggedIn: boolean;
  authError: UiError | null;
  authProgress: string | null;
  authBusy: boolean;
  /** The whole state, for screens that tell an expired session from a missing one. */
  authState: AuthViewState;
  beginMicrosoftLogin: () => Promise<void>;
  signOut: () => Promise<void>;
  /** Forgets the last error (not while a sign-in runs): a dialog opening again. */
  clearAuthError: () => void;
  /** The store's openModal, clearing the last error when "add-account" opens. */
  openModal: (id: ModalId) => void;
}

/** What the hook needs of the store. */
export interface AccountFeedback {
  notify: (title: string, message: string, tone?: ToastTone) => unknown;
  pushNotification: (notification: typeof SESSION_EXPIRED_NOTIFICATION) => void;
  closeModal: () => void;
  openModal: (id: ModalId) => void;
}

/** An answer that is not an account reads as the family's fallback failure. */
function accountOrThrow(value: unknown): PublicAccount {
  const account = readPublicAccount(value);
  if (!account) throw normalizeAuthError(undefined);
  return account;
}

export function useMicrosoftAccount(feedback: AccountFeedback): MicrosoftAccountMembers {
  const [state, dispatch] = useReducer(authReducer, INITIAL_AUTH_STATE);

  // The latest feedback actions, so the callbacks below stay stable.
  const fb = useRef(feedback);
  fb.current = feedback;

  // Bumped by every action that decides the state (restore, sign-in,
  // sign-out): an answer started under an older value is dropped, so a late
  // session check never brings back an account that was signed out.
  const generation = useRef(0);
  const signingIn = useRef(false);
  const mounted = useRef(true);

  // Restore at start, and the stage events for the store's life.
  useEffect(() => {
    mounted.current = true;
    if (!isDesktopApp()) {
      dispatch({ type: "signedOut" });
      return () => {
        mounted.current = false;
      };
    }
    const stops = STAGE_EVENTS.map((name) =>
      listenWhileLive(name, (envelope) => {
        const stage = readStage(envelope.payload);
        if (stage) dispatch({ type: "progress", stage });
      }),
    );
    const started = ++generation.current;
    dispatch({ type: "restoreStarted" });
    invokeCommand("get_active_account").then(
      (answer) => {
        if (started !== generation.current) return;
        if (answer === null) dispatch({ type: "signedOut" });
        else {
          const account = readPublicAccount(answer);
          dispatch(account ? { type: "authenticated", account } : { type: "failed", error: normalizeAuthError(undefined) });
        }
      },
      (reason: unknown) => {
        if (started !== generation.current) return;
        const error = normalizeAuthError(reason);
        if (isSessionError(error)) {
          dispatch({ type: "expired", error });
          fb.current.pushNotification(SESSION_EXPIRED_NOTIFICATION);
        } else {
          dispatch({ type: "failed", error });
        }
      },
    );
    return () => {
      mounted.current = false;
      // Whatever the restore answers now belongs to a store that has gone.
      generation.current += 1;
      for (const stop of stops) stop();
    };
  }, []);

  const beginMicrosoftLogin = useCallback(async () => {
    if (!isDesktopApp()) {
      generation.current += 1;
      dispatch({ type: "failed", error: NATIVE_REQUIRED });
      fb.current.notify(NATIVE_REQUIRED_TITLE, NATIVE_REQUIRED.message, "warning");
      return;
    }
    // The controls are disabled while busy; this keeps a second start (a
    // double press before the re-render) from cancelling the first.
    if (signingIn.current) return;
    signingIn.current = true;
    const started = ++generation.current;
    dispatch({ type: "authenticationStarted" });
    try {
      const ticket = await invokeCommand("begin_microsoft_login");
      const account = accountOrThrow(await invokeCommand("complete_microsoft_login", { requestId: ticket.requestId }));
      if (!mounted.current || started !== generation.current) return;
      dispatch({ type: "authenticated", account });
      fb.current.closeModal();
      const toast = signInSuccessToast(account);
      fb.current.notify(toast.title, toast.message, toast.tone);
    } catch (reason: unknown) {
      if (!mounted.current || started !== generation.current) return;
      const error = normalizeAuthError(reason);
      dispatch(isSessionError(error) ? { type: "expired", error } : { type: "failed", error });
      const toast = signInFailureToast(error);
      fb.current.notify(toast.title, toast.message, toast.tone);
    } finally {
      signingIn.current = false;
    }
  }, []);

  const signOut = useCallback(async () => {
    if (isDesktopApp()) {
      try {
        await invokeCommand("sign_out");
      } catch (reason: unknown) {
        if (!mounted.current) return;
        fb.current.notify(SIGN_OUT_FAILED_TITLE, normalizeAuthError(reason).message, "error");
        return;
      }
    }
    if (!mounted.current) return;
    generation.current += 1;
    dispatch({ type: "signedOut" });
    fb.current.closeModal();
    fb.current.notify(SIGNED_OUT_TOAST.title, SIGNED_OUT_TOAST.message, SIGNED_OUT_TOAST.tone);
  }, []);

  // The session check while signed in. The time of the last check outlives
  // the set-ups below, so re-arming never causes an extra check.
  const lastCheckStartedAt = useRef<number | null>(null);
  const checkInFlight = useRef(false);
  const loggedIn = isLoggedIn(state);
  const accountId = state.account?.id ?? null;
  const sessionState = state.account?.sessionState ?? null;
  useEffect(() => {
    if (!loggedIn || !isDesktopApp()) return undefined;
    let live = true;
    const check = (forced: boolean): Promise<void> => {
      const now = Date.now();
      if (!shouldStartCheck(now, lastCheckStartedAt.current, checkInFlight.current, forced)) return Promise.resolve();
      lastCheckStartedAt.current = now;
      checkInFlight.current = true;
      const started = generation.current;
      return invokeCommand("get_active_account").then(
        (answer) => {
          checkInFlight.current = false;
          if (!live || started !== generation.current || answer === null) return;
          const account = readPublicAccount(answer);
          if (account) dispatch({ type: "authenticated", account });
        },
        (reason: unknown) => {
          checkInFlight.current = false;
          if (!live || started !== generation.current) return;
          const error = normalizeAuthError(reason);
          if (isSessionError(error)) dispatch({ type: "expired", error });
        },
      );
    };
    const onFocus = () => void check(false);
    const onVisibility = () => {
      if (document.visibilityState === "visible") void check(false);
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    const stopPolling = startPolling(() => check(true), FORCED_CHECK_MS, false);
    return () => {
      live = false;
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
      stopPolling();
    };
  }, [loggedIn, accountId, sessionState, state.status]);

  const clearAuthError = useCallback(() => dispatch({ type: "errorCleared" }), []);

  // "Add an account" opened again starts without the last attempt's error
  // (an attempt made while it is open keeps its error on show): the slice
  // wraps the store's openModal.
  const openModal = useCallback((id: ModalId) => {
    if (id === "add-account") dispatch({ type: "errorCleared" });
    fb.current.openModal(id);
  }, []);

  return useMemo<MicrosoftAccountMembers>(
    () => ({
      account: state.account,
      loggedIn,
      authError: state.error,
      authProgress: state.progress,
      authBusy: isAuthBusy(state),
      authState: state,
      beginMicrosoftLogin,
      signOut,
      clearAuthError,
      openModal,
    }),
    [state, loggedIn, beginMicrosoftLogin, signOut, clearAuthError, openModal],
  );
}
