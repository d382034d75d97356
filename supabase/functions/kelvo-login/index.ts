// kelvo-login: Kelvo account sign-in and registration by e-mail code.
//
// Deployed without JWT verification: the window calls it with the
// publishable key alone. POST with a JSON body whose `action` selects the
// step:
//   {action "request", mode "signin"|"register", email, password, username?}
//     checks the password (sign-in) or creates the unconfirmed account
//     (registration), mails an eight-digit code and answers the challenge
//     {challengeId, challengeSecret, email, retryAt}. Registering again for
//     an address whose code was never entered replaces that registration
//     (name, password, code; earlier codes are void); signing in to it
//     mails a new code. A registration not confirmed within a day is
//     removed with the name it held.
// Kelvo names are the database's (public.kelvo_names): a registration holds
// its name there from the start, for good once confirmed.
//   {action "resend", challengeId, challengeSecret}   a new challenge and code
//   {action "verify", challengeId, challengeSecret, code}
//     answers {accessToken, refreshToken} of a new session
// Failures answer {error} with a sentence for the player.
//
// Challenges live in public.kelvo_login_challenges, which no client reads;
// only digests of the secret and the code are stored. A challenge allows five
// wrong codes (counted by the database with the comparison) and lives 15
// minutes; a new code may be asked for after 60
// seconds; one address gets at most 5 challenges in 15 minutes.

import {
  answer,
  call,
  corsHeaders,
  env,
  ok,
  randomSecret,
  randomText,
  readBody,
  refuse,
  sameText,
  sha256Hex,
} from "../_shared/backend.ts";

const CODE_LIFETIME_MS = 15 * 60 * 1000;
const RESEND_AFTER_MS = 60 * 1000;
const MAX_CHALLENGES_PER_WINDOW = 5;

interface Challenge {
  id: string;
  secret_hash: string;
  code_hash: string;
  email: string;
  user_id: string;
  attempts: number;
  retry_at: string;
  expires_at: string;
  consumed_at: string | null;
}

function validEmail(email: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email);
}

async function codeHash(challengeId: string, code: string): Promise<string> {
  return await sha256Hex(`${challengeId}:${code}`);
}

async function mail(to: string, code: string): Promise<boolean> {
  const res = await fetch(env("KELVO_MAIL_URL"), {
    method: "POST",
    headers: { Authorization: `Bearer ${env("KELVO_MAIL_TOKEN")}`, "Content-Type": "application/json" },
    body: JSON.stringify({
      to,
      subject: "Your Kelvo sign-in code",
      text: `Your Kelvo sign-in code is ${code}.\n\nIt is valid for 15 minutes. Only enter it in Kelvo and never share it in chat.`,
    }),
  });
  await res.body?.cancel();
  return res.ok;
}

// A new challenge for the account, mailed; or the refusal.
async function issue(email: string, userId: string): Promise<Response> {
  const since = new Date(Date.now() - CODE_LIFETIME_MS).toISOString();
  const recent = await call(
    "GET",
    `/rest/v1/kelvo_login_challenges?select=id&email=eq.${encodeURIComponent(email)}&created_at=gt.${encodeURIComponent(since)}`,
  );
  if (!ok(recent)) return refuse(503, "Kelvo sign-in is unavailable.");
  if (Array.isArray(recent.body) && recent.body.length >= MAX_CHALLENGES_PER_WINDOW) {
    return refuse(429, "Too many sign-in attempts. Wait a few minutes, then try again.");
  }
  const id = crypto.randomUUID();
  const secret = randomSecret();
  const code = randomText("0123456789", 8);
  const retryAt = Date.now() + RESEND_AFTER_MS;
  const stored = await call("POST", "/rest/v1/kelvo_login_challenges", {
    id,
    secret_hash: await sha256Hex(secret),
    code_hash: await codeHash(id, code),
    email,
    user_id: userId,
    retry_at: new Date(retryAt).toISOString(),
    expires_at: new Date(Date.now() + CODE_LIFETIME_MS).toISOString(),
  });
  if (!ok(stored)) return refuse(503, "Kelvo sign-in is unavailable.");
  if (!(await mail(email, code))) return refuse(503, "The sign-in code could not be sent. Try again later.");
  return answer(200, { challengeId: id, challengeSecret: secret, email, retryAt });
}

async function request(body: Record<string, unknown>): Promise<Response> {
  const mode = body.mode;
  const email = typeof body.email === "string" ? body.email.trim().toLowerCase() : "";
  const password = typeof body.password === "string" ? body.password : "";
  if (mode !== "signin" && mode !== "register") return refuse(400, "Choose sign-in or registration.");
  if (!validEmail(email)) return refuse(400, "Enter a valid email address.");
  if (password.length < 8 || password.length > 512) return refuse(400, "Enter your password (8–512 characters).");
  if (!(await forgetExpiredRegistrations())) return refuse(503, "Kelvo sign-in is unavailable.");

  if (mode === "signin") {
    const signin = await call("POST", "/auth/v1/token?grant_type=password", { email, password }, {
      key: env("SUPABASE_ANON_KEY"),
    });
    if (signin.status === 429) return refuse(429, "Too many sign-in attempts. Wait a few minutes, then try again.");
    if (!ok(signin)) {
      // The password was right but the code was never entered: a new code
      // finishes the registration.
      if (signin.body?.error_code === "email_not_confirmed") {
        const account = await accountOfEmail(email);
        if (account === undefined) return refuse(503, "Kelvo sign-in is unavailable.");
        if (account !== null && !account.confirmed) return await issue(email, account.user_id);
      }
      return refuse(400, "The email or password is incorrect.");
    }
    // The password was right; the session waits for the code, so this one
    // is closed at once.
    await call("POST", "/auth/v1/logout?scope=local", undefined, { key: signin.body.access_token });
    return await issue(email, String(signin.body.user.id));
  }

  const username = typeof body.username === "string" ? body.username.trim() : "";
  if (!/^[A-Za-z0-9_]{3,16}$/.test(username)) {
    return refuse(400, "Kelvo names must be 3–16 characters and use only letters, numbers, or underscores.");
  }
  const account = await accountOfEmail(email);
  if (account === undefined) return refuse(503, "Kelvo sign-in is unavailable.");
  if (account?.confirmed) return refuse(409, "An account with this email already exists. Sign in instead.");
  if (account) {
    // A registration whose code was never entered is replaced: the new
    // name first (refused when another account holds it, changing nothing),
    // then the new password, and every code sent before is void.
    const reserved = await reserveName(account.user_id, username);
    if (reserved) return reserved;
    const updated = await call("PUT", `/auth/v1/admin/users/${account.user_id}`, {
      password,
      user_metadata: { kelvo_username: username },
    });
    if (!ok(updated)) return refuse(503, "Kelvo sign-in is unavailable.");
    const voided = await call(
      "PATCH",
      `/rest/v1/kelvo_login_challenges?user_id=eq.${account.user_id}&consumed_at=is.null`,
      { consumed_at: new Date().toISOString() },
    );
    if (!ok(voided)) return refuse(503, "Kelvo sign-in is unavailable.");
    return await issue(email, account.user_id);
  }
  const free = await call("POST", "/rest/v1/rpc/kelvo_is_name_available", { p_name: username });
  if (!ok(free)) return refuse(503, "Kelvo sign-in is unavailable.");
  if (free.body !== true) return refuse(409, "This Kelvo name is already taken.");
  const created = await call("POST", "/auth/v1/admin/users", {
    email,
    password,
    email_confirm: false,
    user_metadata: { kelvo_username: username },
  });
  if (!ok(created)) {
    if (created.status === 422) return refuse(409, "An account with this email already exists. Sign in instead.");
    return refuse(503, "Kelvo sign-in is unavailable.");
  }
  const userId = String(created.body.id);
  // The name is the database's to give: another registration may have taken
  // it since the check above.
  const reserved = await reserveName(userId, username);
  if (reserved) {
    await call("DELETE", `/auth/v1/admin/users/${userId}`);
    return reserved;
  }
  return await issue(email, userId);
}

// The e-mail account of the address ({user_id, confirmed}), null for none,
// undefined when the backend did not answer.
async function accountOfEmail(email: string): Promise<{ user_id: string; confirmed: boolean } | null | undefined> {
  const found = await call("POST", "/rest/v1/rpc/kelvo_account_of_email", { p_email: email });
  if (!ok(found) || !Array.isArray(found.body)) return undefined;
  if (found.body.length === 0) return null;
  return { user_id: String(found.body[0].user_id), confirmed: found.body[0].confirmed === true };
}

// Holds the name for the registration (a day, or for good once confirmed);
// the refusal when another account holds it, null when done.
async function reserveName(userId: string, username: string, confirmed = false): Promise<Response | null> {
  const reserved = await call("POST", "/rest/v1/rpc/kelvo_reserve_name", {
    p_user_id: userId,
    p_name: username,
    p_confirmed: confirmed,
  });
  if (reserved.status === 409) return refuse(409, "This Kelvo name is already taken.");
  if (!ok(reserved)) return refuse(503, "Kelvo sign-in is unavailable.");
  return null;
}

// Registrations never confirmed within a day are removed, and their names
// with them.
async function forgetExpiredRegistrations(): Promise<boolean> {
  const expired = await call("POST", "/rest/v1/rpc/kelvo_expired_registrations", {});
  if (!ok(expired) || !Array.isArray(expired.body)) return false;
  for (const row of expired.body) {
    const removed = await call("DELETE", `/auth/v1/admin/users/${String(row.user_id)}`);
    if (!ok(removed) && removed.status !== 404) return false;
  }
  return true;
}

// The open challenge named by the body, when its secret matches.
async function challengeOf(body: Record<string, unknown>): Promise<Challenge | null> {
  const id = typeof body.challengeId === "string" ? body.challengeId : "";
  const secret = typeof body.challengeSecret === "string" ? body.challengeSecret : "";
  if (!/^[0-9a-f-]{36}$/i.test(id) || secret.length === 0) return null;
  const found = await call("GET", `/rest/v1/kelvo_login_challenges?select=*&id=eq.${id}`);
  if (!ok(found) || !Array.isArray(found.body) || found.body.length !== 1) return null;
  const challenge = found.body[0] as Challenge;
  if (!sameText(challenge.secret_hash, await sha256Hex(secret))) return null;
  return challenge;
}

function closed(challenge: Challenge): boolean {
  return challenge.consumed_at !== null || Date.parse(challenge.expires_at) <= Date.now();
}

async function resend(body: Record<string, unknown>): Promise<Response> {
  const challenge = await challengeOf(body);
  if (!challenge || closed(challenge)) return refuse(400, "Start sign-in again.");
  if (Date.parse(challenge.retry_at) > Date.now()) {
    return answer(429, { error: "Wait a moment before asking for a new code.", retryAt: Date.parse(challenge.retry_at) });
  }
  await call("PATCH", `/rest/v1/kelvo_login_challenges?id=eq.${challenge.id}`, { consumed_at: new Date().toISOString() });
  return await issue(challenge.email, challenge.user_id);
}

async function verify(body: Record<string, unknown>): Promise<Response> {
  const code = typeof body.code === "string" ? body.code.replace(/\s+/g, "") : "";
  if (!/^[0-9]{8}$/.test(code)) return refuse(400, "Enter the eight-digit code.");
  const challenge = await challengeOf(body);
  if (!challenge || closed(challenge)) return refuse(400, "This code has expired. Start sign-in again.");
  // Counted and compared by the database in one statement: concurrent
  // guesses get no more than five checks, and only one request closes the
  // challenge with the right code.
  const checked = await call("POST", "/rest/v1/rpc/kelvo_check_login_code", {
    p_challenge_id: challenge.id,
    p_code_hash: await codeHash(challenge.id, code),
  });
  if (!ok(checked)) return refuse(503, "Kelvo sign-in is unavailable.");
  if (checked.body === "exhausted") return refuse(429, "Too many wrong codes. Start sign-in again.");
  if (checked.body === "wrong") return refuse(400, "The code is not correct.");
  if (checked.body !== "correct") return refuse(400, "This code has expired. Start sign-in again.");
  const user = await call("GET", `/auth/v1/admin/users/${challenge.user_id}`);
  if (!ok(user)) return refuse(503, "Kelvo sign-in is unavailable.");
  // The code finishes a registration: its name is held for good from now.
  const username = user.body?.user_metadata?.kelvo_username;
  if (!user.body?.email_confirmed_at && typeof username === "string" && username.length > 0) {
    const kept = await reserveName(challenge.user_id, username, true);
    if (kept) return kept;
  }
  const confirmed = await call("PUT", `/auth/v1/admin/users/${challenge.user_id}`, { email_confirm: true });
  if (!ok(confirmed)) return refuse(503, "Kelvo sign-in is unavailable.");
  const link = await call("POST", "/auth/v1/admin/generate_link", { type: "magiclink", email: challenge.email });
  const tokenHash = link.body?.properties?.hashed_token;
  if (!ok(link) || typeof tokenHash !== "string") return refuse(503, "Kelvo sign-in is unavailable.");
  const session = await call("POST", "/auth/v1/verify", { type: "magiclink", token_hash: tokenHash }, {
    key: env("SUPABASE_ANON_KEY"),
  });
  if (!ok(session) || typeof session.body?.access_token !== "string") return refuse(503, "Kelvo sign-in is unavailable.");
  return answer(200, { accessToken: session.body.access_token, refreshToken: session.body.refresh_token });
}

export async function handler(req: Request): Promise<Response> {
  if (req.method === "OPTIONS") return new Response("ok", { headers: corsHeaders });
  if (req.method !== "POST") return refuse(405, "Kelvo sign-in takes POST requests.");
  const body = await readBody(req);
  if (!body) return refuse(400, "The request is not a JSON object.");
  try {
    switch (body.action) {
      case "request":
        return await request(body);
      case "resend":
        return await resend(body);
      case "verify":
        return await verify(body);
      default:
        return refuse(400, "Unknown sign-in step.");
    }
  } catch (_error) {
    return refuse(503, "Kelvo sign-in is unavailable.");
  }
}

if (import.meta.main) Deno.serve(handler);
