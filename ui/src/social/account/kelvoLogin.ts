// Registering and signing in to a Kelvo account: the e-mail, password and
// code checks, the sign-in function of the backend, and the account's own
// operations (current account, sign-out, password change).

import {
  accountFromUser,
  describeSocialError,
  getSocialClient,
  getSocialConfig,
  isRateLimitError,
  isSocialConfigured,
  type KelvoAccount,
  loadSocialConfig,
  resetSocialCaches,
  socialError,
  syncSocialProfile,
} from "../client";

export type SignInMode = "signin" | "register";

export interface SignInChallenge {
  challengeId: string;
  challengeSecret: string;
  email: string;
  retryAt: number;
}

export interface CodeRequest {
  mode: SignInMode;
  email: string;
  password: string;
  username?: string;
}

export const LOGIN_TIMEOUT_MS = 30_000;

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const NAME_PATTERN = /^[A-Za-z0-9_]{3,16}$/;

export const EMAIL_MESSAGE = "Enter a valid email address.";
export const PASSWORD_MESSAGE = "Enter your password (8–512 characters).";
export const NAME_MESSAGE = "Kelvo names must be 3–16 characters and use only letters, numbers, or underscores.";
export const CODE_MESSAGE = "Enter the eight-digit code.";

export function normalizeEmail(email: string): string {
  return email.trim().toLowerCase();
}

/** The e-mail address as sent, or the refusal. */
export function checkEmail(email: string): string {
  const e = normalizeEmail(email);
  if (!EMAIL_PATTERN.test(e)) throw new Error(EMAIL_MESSAGE);
  return e;
}

export function checkPassword(password: string): void {
  if (typeof password !== "string" || password.length < 8 || password.length > 512) throw new Error(PASSWORD_MESSAGE);
}

/** The Kelvo name as sent, or the refusal. */
export function checkKelvoName(name: string): string {
  const n = name.trim();
  if (!NAME_PATTERN.test(n)) throw new Error(NAME_MESSAGE);
  return n;
}

/** The code without white space, or the refusal. */
export function checkCode(code: string): string {
  const c = code.replace(/\s+/g, "");
  if (!/^\d{8}$/.test(c)) throw new Error(CODE_MESSAGE);
  return c;
}

async function callLogin(body: Record<string, unknown>): Promise<Record<string, unknown>> {
  const config = await loadSocialConfig();
  if (!isSocialConfigured() || config.supabaseUrl === "")
    throw new Error("Kelvo Social is not configured. Add the Supabase environment values first.");
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), LOGIN_TIMEOUT_MS);
  let response: Response;
  let text: string;
  try {
    response = await fetch(`${config.supabaseUrl}/functions/v1/kelvo-login`, {
      method: "POST",
      headers: { apikey: config.publishableKey, "Content-Type": "application/json" },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    text = await response.text();
  } catch (error) {
    if (controller.signal.aborted) throw new Error("Kelvo sign-in did not answer within 30 seconds.");
    throw error instanceof Error ? error : new Error(String(error));
  } finally {
    clearTimeout(timer);
  }
  const answer: unknown = JSON.parse(text);
  const record = typeof answer === "object" && answer !== null && !Array.isArray(answer) ? (answer as Record<string, unknown>) : {};
  if (!response.ok) throw new Error(typeof record.error === "string" ? record.error : "Kelvo sign-in is unavailable.");
  return record;
}

function toChallenge(answer: Record<string, unknown>, fallbackEmail: string): SignInChallenge {
  const { challengeId, challengeSecret, email, retryAt } = answer;
  if (typeof challengeId !== "string" || typeof challengeSecret !== "string" || challengeId === "" || challengeSecret === "")
    throw new Error("Kelvo sign-in is unavailable.");
  return {
    challengeId,
    challengeSecret,
    email: typeof email === "string" && email !== "" ? email : fallbackEmail,
    retryAt: typeof retryAt === "number" && Number.isFinite(retryAt) ? retryAt : Date.now(),
  };
}

function requireChallenge(challenge: SignInChallenge | null | undefined): SignInChallenge {
  if (!challenge || !challenge.challengeId || !challenge.challengeSecret) throw new Error("Start sign-in again.");
  return challenge;
}

/** Sends the address and password; the backend mails a code. */
export async function requestKelvoCode(request: CodeRequest): Promise<SignInChallenge> {
  const email = checkEmail(request.email);
  checkPassword(request.password);
  const body: Record<string, unknown> = { action: "request", mode: request.mode, email, password: request.password };
  if (request.mode === "register") body.username = checkKelvoName(request.username ?? "");
  return toChallenge(await callLogin(body), email);
}

export async function resendKelvoCode(challenge: SignInChallenge): Promise<SignInChallenge> {
  const c = requireChallenge(challenge);
  return toChallenge(await callLogin({ action: "resend", challengeId: c.challengeId, challengeSecret: c.challengeSecret }), c.email);
}

const MISMATCH_MESSAGE = "The verified account did not match this sign-in.";

/** Exchanges the code for a session the client then keeps; answers the signed-in account. */
export async function verifyKelvoCode(challenge: SignInChallenge, code: string): Promise<KelvoAccount> {
  const c = requireChallenge(challenge);
  const digits = checkCode(code);
  const answer = await callLogin({ action: "verify", challengeId: c.challengeId, challengeSecret: c.challengeSecret, code: digits });
  const { accessToken, refreshToken } = answer;
  if (typeof accessToken !== "string" || typeof refreshToken !== "string") throw new Error("No verified session returned.");
  const client = await getSocialClient();
  const set = await client.auth.setSession({ access_token: accessToken, refresh_token: refreshToken });
  const user = set.data.user;
  if (
    set.error ||
    !user ||
    (user.email ?? "").toLowerCase() !== c.email.toLowerCase() ||
    (!user.email_confirmed_at && !user.confirmed_at)
  ) {
    await client.auth.signOut({ scope: "local" }).catch(() => undefined);
    throw new Error(MISMATCH_MESSAGE);
  }
  const account = accountFromUser(user);
  if (!account) {
    await client.auth.signOut({ scope: "local" }).catch(() => undefined);
    throw new Error("Invalid account.");
  }
  resetSocialCaches();
  await syncSocialProfile(account).catch(() => undefined);
  return account;
}

/** The signed-in account of this device, or none. */
export async function loadCurrentKelvoAccount(): Promise<KelvoAccount | null> {
  await loadSocialConfig();
  const config = getSocialConfig();
  if (!isSocialConfigured() || config.supabaseUrl === "") return null;
  try {
    const client = await getSocialClient();
    const session = await client.auth.getSession();
    if (session.error) throw session.error;
    if (!session.data.session) return null;
    const current = await client.auth.getUser();
    if (current.error) throw current.error;
    const account = accountFromUser(current.data.user);
    if (!account) return null;
    const row = await client.from("social_profiles").select("avatar_url").eq("user_id", account.id).maybeSingle();
    const avatar = (row.data as { avatar_url?: unknown } | null)?.avatar_url;
    if (!row.error && typeof avatar === "string" && avatar.trim() !== "") account.avatarUrl = avatar.trim();
    return account;
  } catch (error) {
    throw socialError(error);
  }
}

/** Signs this device out (the backend's default scope). */
export async function signOutKelvo(): Promise<void> {
  try {
    const client = await getSocialClient();
    const { error } = await client.auth.signOut();
    if (error) throw error;
    resetSocialCaches();
  } catch (error) {
    throw socialError(error);
  }
}

/** Changes the password after confirming the current one. */
export async function changeKelvoPassword(account: KelvoAccount, current: string, next: string): Promise<true> {
  try {
    if (next.length < 8) throw new Error("Your password must contain at least 8 characters.");
    if (current === "") throw new Error("Enter your current password first.");
    if (current === next) throw new Error("Choose a new password that differs from the current password.");
    const client = await getSocialClient();
    const confirmed = await client.auth.signInWithPassword({ email: account.email, password: current });
    if (confirmed.error) {
      if (isRateLimitError(confirmed.error)) throw confirmed.error;
      throw new Error("The current password is incorrect.");
    }
    if (confirmed.data.user?.id !== account.id) throw new Error("The confirmed account does not match the active Kelvo account.");
    const updated = await client.auth.updateUser({ password: next });
    if (updated.error) throw updated.error;
    return true;
  } catch (error) {
    throw new Error(describeSocialError(error));
  }
}
