// Backend failures as sentences, rate limits, and the sign-in cooldown that
// survives restarts.

import { readStoredText } from "../../foundation/storage";

export const COOLDOWN_STORAGE_KEY = "kelvo-social.auth-cooldown.v2";
export const COOLDOWN_MS = 120_000;

const RATE_PHRASES = ["rate limit", "too many requests"];

function hasRatePhrase(text: string): boolean {
  const lower = text.toLowerCase();
  return RATE_PHRASES.some((p) => lower.includes(p));
}

function rateLimited(value: unknown, seen: Set<object>): boolean {
  if (typeof value === "string") return hasRatePhrase(value);
  if (typeof value !== "object" || value === null) return false;
  if (seen.has(value)) return false;
  seen.add(value);
  const v = value as Record<string, unknown>;
  if (v.status === 429 || v.code === 429 || v.code === "429") return true;
  if (typeof v.message === "string" && hasRatePhrase(v.message)) return true;
  return ["cause", "error", "originalError"].some((k) => rateLimited(v[k], seen));
}

/** A text naming a rate limit, or an object whose status, code, message or cause says so. */
export function isRateLimitError(error: unknown): boolean {
  return rateLimited(error, new Set());
}

/** "{}" as a message or a text, or an object without own keys. */
export function isEmptyError(error: unknown): boolean {
  if (error instanceof Error) return error.message.trim() === "{}";
  if (typeof error === "string") return error.trim() === "{}";
  return typeof error === "object" && error !== null && Object.keys(error).length === 0;
}

// --- the cooldown --------------------------------------------------------------

function storedDeadline(): number {
  const text = readStoredText(COOLDOWN_STORAGE_KEY);
  const value = text === null ? Number.NaN : Number(text);
  return Number.isFinite(value) && value > Date.now() ? value : 0;
}

let deadline = storedDeadline();

/** Sets the deadline (ms since the epoch); 0 or a past time clears it and its key. */
function area(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function setCooldownDeadline(next: number): void {
  if (next > Date.now()) {
    deadline = next;
    try {
      area()?.setItem(COOLDOWN_STORAGE_KEY, String(Math.round(next)));
    } catch {
      // Kept in memory for this window.
    }
  } else {
    deadline = 0;
    try {
      area()?.removeItem(COOLDOWN_STORAGE_KEY);
    } catch {
      // Nothing stored to remove.
    }
  }
}

export function cooldownDeadline(): number {
  return deadline;
}

/** Milliseconds left of the cooldown, never below 0. */
export function socialCooldownRemaining(): number {
  return Math.max(0, deadline - Date.now());
}

/** Tests: read the stored deadline again as at start. */
export function reloadCooldownForTests(): void {
  deadline = storedDeadline();
}

export function cooldownMessage(): string {
  const minutes = Math.max(1, Math.ceil(socialCooldownRemaining() / 60_000));
  return (
    "Kelvo Social is cooling down after too many sign-in attempts. Kelvo will retry automatically in about " +
    `${minutes} ${minutes === 1 ? "minute" : "minutes"}.`
  );
}

// --- sentences --------------------------------------------------------------------

const MISSING_CODES = new Set(["42P01", "42703", "PGRST202", "PGRST204"]);

/** Any failure as one sentence to show. */
export function describeSocialError(error: unknown): string {
  if (isRateLimitError(error) || (isEmptyError(error) && socialCooldownRemaining() > 0)) return cooldownMessage();
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    const m = ((error as { message: string }).message ?? "").trim();
    const l = m.toLowerCase();
    const codeValue = (error as { code?: unknown }).code;
    const c = typeof codeValue === "string" ? codeValue : "";
    if (m === "" || m === "{}") return "Kelvo Social returned an empty error. Check that supabase/social.sql was run completely.";
    if (
      (l.includes("social_profiles") || l.includes("social_sync_profile") || l.includes("attachment_kind")) &&
      (MISSING_CODES.has(c) || l.includes("does not exist") || l.includes("could not find"))
    )
      return "Kelvo Social is not installed in Supabase yet. Run supabase/social.sql once.";
    if (l.includes("chat-attachments") || l.includes("bucket not found"))
      return "Chat storage is not ready yet. Run the updated supabase/social.sql once, then try the upload again.";
    return m;
  }
  if (typeof error === "string" && error.trim() !== "") return error.trim();
  if (error instanceof Error) return error.message;
  return "Kelvo Social could not complete this request.";
}

/** The failure rethrown as an error whose message is its sentence. */
export function socialError(error: unknown): Error {
  return new Error(describeSocialError(error));
}
