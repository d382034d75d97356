// The Kelvo account's part of the application store: the signed-in
// account, its busy flag and error, and its operations with their toasts.
// The account is loaded at start and again whenever the window gets the
// focus.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import type { AppStore, StoreSlice } from "../../shell/AppStore";
import type { KelvoAccount } from "../client";
import {
  changeKelvoPassword as changePassword,
  type CodeRequest,
  loadCurrentKelvoAccount,
  requestKelvoCode,
  resendKelvoCode,
  type SignInChallenge,
  signOutKelvo as signOut,
  verifyKelvoCode as verifyCode,
} from "./kelvoLogin";

export interface KelvoAccountMembers {
  kelvoAccount: KelvoAccount | null;
  kelvoLoggedIn: boolean;
  kelvoAuthBusy: boolean;
  kelvoAuthError: string | null;
  requestKelvoCode: (request: CodeRequest) => Promise<SignInChallenge>;
  resendKelvoCode: (challenge: SignInChallenge) => Promise<SignInChallenge>;
  verifyKelvoCode: (challenge: SignInChallenge, code: string) => Promise<void>;
  signOutKelvo: () => Promise<void>;
  changeKelvoPassword: (current: string, next: string) => Promise<boolean>;
  /** Replaces the signed-in account (the profile's name and picture change). */
  setKelvoAccount: (account: KelvoAccount | null) => void;
  /** Runs an account operation under the busy flag; its failure becomes the error. */
  runKelvoAccountTask: <T>(task: () => Promise<T>) => Promise<T>;
}

declare module "../../shell/AppStore" {
  interface AppStore extends KelvoAccountMembers {}
}

function message(error: unknown): string {
  return error instanceof Error && error.message !== "" ? error.message : String(error);
}

export function useKelvoAccount(store: AppStore): KelvoAccountMembers {
  const [account, setAccount] = useState<KelvoAccount | null>(null);
  // On until the first load settled, so what waits for the account waits for it.
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const accountRef = useRef<KelvoAccount | null>(null);
  accountRef.current = account;
  const notify = store.notify;
  const closeModal = store.closeModal;

  const reload = useCallback(async () => {
    setBusy(true);
    try {
      setAccount(await loadCurrentKelvoAccount());
      setError(null);
    } catch (e) {
      setError(message(e));
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    void reload();
    const onFocus = () => void reload();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [reload]);

  const runKelvoAccountTask = useCallback(async <T,>(task: () => Promise<T>): Promise<T> => {
    setBusy(true);
    setError(null);
    try {
      return await task();
    } catch (e) {
      setError(message(e));
      throw e;
    } finally {
      setBusy(false);
    }
  }, []);

  const verifyKelvoCode = useCallback(
    async (challenge: SignInChallenge, code: string) => {
      const signedIn = await runKelvoAccountTask(() => verifyCode(challenge, code));
      setAccount(signedIn);
      closeModal();
      notify("Welcome back", `${signedIn.username} is signed in to Kelvo.`, "success");
    },
    [closeModal, notify, runKelvoAccountTask],
  );

  const signOutKelvo = useCallback(async () => {
    setBusy(true);
    setError(null);
    try {
      await signOut();
      setAccount(null);
      closeModal();
      notify("Signed out", "Your Kelvo session was removed from this device.", "info");
    } catch (e) {
      setError(message(e));
      notify("Sign out failed", message(e), "error");
    } finally {
      setBusy(false);
    }
  }, [closeModal, notify]);

  const changeKelvoPassword = useCallback(
    async (current: string, next: string) => {
      const signedIn = accountRef.current;
      if (!signedIn) return false;
      setBusy(true);
      setError(null);
      try {
        await changePassword(signedIn, current, next);
        notify("Password updated", "Your new Kelvo password is active.", "success");
        return true;
      } catch (e) {
        setError(message(e));
        notify("Password update failed", message(e), "error");
        return false;
      } finally {
        setBusy(false);
      }
    },
    [notify],
  );

  return useMemo(
    () => ({
      kelvoAccount: account,
      kelvoLoggedIn: account !== null,
      kelvoAuthBusy: busy,
      kelvoAuthError: error,
      requestKelvoCode,
      resendKelvoCode,
      verifyKelvoCode,
      signOutKelvo,
      changeKelvoPassword,
      setKelvoAccount: setAccount,
      runKelvoAccountTask,
    }),
    [account, busy, error, verifyKelvoCode, signOutKelvo, changeKelvoPassword, runKelvoAccountTask],
  );
}

/** The account members; the social registration passes it to the store once. */
export const kelvoAccountSlice: StoreSlice = (store: AppStore) => useKelvoAccount(store);
