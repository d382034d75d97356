// Where the backend client keeps its session: the web view's local storage,
// and for the session key, inside the desktop app, the launcher's protected
// session store as well. The native copy wins when the client reads it, so
// a session survives a web view whose storage was cleared.

import { invokeCommand, isDesktopApp } from "../../foundation/desktop";

/** The client's storage key of the session. */
export const SESSION_STORAGE_KEY = "nrnph-pkppovqa-ilhtej-bgak-s1";
const PROTOCOL = 2;

/** The asynchronous key-value storage the backend client persists through. */
export interface AsyncSessionStorage {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
}

function local(): Storage | null {
  if (typeof window === "undefined") return null;
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

function mirrored(key: string): boolean {
  return key === SESSION_STORAGE_KEY && isDesktopApp();
}

export const NativeSessionStorage: AsyncSessionStorage = {
  async getItem(key) {
    if (typeof window === "undefined") return null;
    const area = local();
    let value: string | null = null;
    try {
      value = area?.getItem(key) ?? null;
    } catch {
      value = null;
    }
    if (!mirrored(key)) return value;
    try {
      const native = await invokeCommand("load_social_auth_session", { protocol: PROTOCOL });
      if (typeof native === "string" && native !== "") {
        try {
          area?.setItem(key, native);
        } catch {
          // The native copy is still the answer.
        }
        return native;
      }
    } catch {
      // The native store is unavailable: the local copy answers.
    }
    return value;
  },
  async setItem(key, value) {
    if (typeof window === "undefined") return;
    try {
      local()?.setItem(key, value);
    } catch {
      // A full storage keeps the session in the native store only.
    }
    if (!mirrored(key)) return;
    try {
      await invokeCommand("save_social_auth_session", { payload: value, protocol: PROTOCOL });
    } catch {
      // The session then lives in local storage only.
    }
  },
  async removeItem(key) {
    if (typeof window === "undefined") return;
    try {
      local()?.removeItem(key);
    } catch {
      // Nothing to remove.
    }
    if (!mirrored(key)) return;
    try {
      await invokeCommand("clear_social_auth_session", { protocol: PROTOCOL });
    } catch {
      // Ignored like every failure of the native store.
    }
  },
};
