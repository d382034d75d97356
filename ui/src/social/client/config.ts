// Which social backend the window talks to: the project address and the
// publishable key. The build may carry both (VITE_SUPABASE_URL,
// VITE_SUPABASE_PUBLISHABLE_KEY); inside the desktop app the launcher's own
// settings win, because the window's security policy lets the page connect
// only to the backend those settings name.

import { invokeCommand, isDesktopApp } from "../../foundation/desktop";

export interface SocialConfig {
  supabaseUrl: string;
  publishableKey: string;
}

/** No project is compiled in: an installation names its own backend. */
const DEFAULT_CONFIG: SocialConfig = { supabaseUrl: "", publishableKey: "" };

function trimmed(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function builtConfig(): SocialConfig {
  const env = (import.meta as { env?: Record<string, unknown> }).env ?? {};
  return {
    supabaseUrl: trimmed(env.VITE_SUPABASE_URL).replace(/\/+$/, "") || DEFAULT_CONFIG.supabaseUrl,
    publishableKey: trimmed(env.VITE_SUPABASE_PUBLISHABLE_KEY) || DEFAULT_CONFIG.publishableKey,
  };
}

let current: SocialConfig = builtConfig();
let loading: Promise<SocialConfig> | null = null;

/** The configuration in force now (the built one until `loadSocialConfig` settled in the app). */
export function getSocialConfig(): SocialConfig {
  return { ...current };
}

/** Configured when a key is set; the client needs an address as well. */
export function isSocialConfigured(): boolean {
  return current.publishableKey !== "";
}

/**
 * Reads the launcher's settings once (inside the desktop app); a failure
 * keeps the built values. Every later call answers the same promise.
 */
export function loadSocialConfig(): Promise<SocialConfig> {
  if (loading) return loading;
  loading = (async () => {
    if (isDesktopApp()) {
      try {
        const native = await invokeCommand("get_social_config");
        const url = trimmed(native?.supabaseUrl).replace(/\/+$/, "");
        const key = trimmed(native?.publishableKey);
        current = { supabaseUrl: url || current.supabaseUrl, publishableKey: key || current.publishableKey };
      } catch {
        // The built values stay.
      }
    }
    return getSocialConfig();
  })();
  return loading;
}

/** Tests: set the configuration directly (and mark it loaded). */
export function setSocialConfigForTests(config: SocialConfig | null): void {
  current = config ?? builtConfig();
  loading = config ? Promise.resolve({ ...current }) : null;
}
