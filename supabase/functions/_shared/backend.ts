// What the Kelvo edge functions share: the project's addresses and keys from
// the function runtime's environment, calls to the auth, table and storage
// services with the service key, JSON answers with CORS, and random values.
//
// Environment (the hosted runtime sets the first three itself):
//   SUPABASE_URL               the project's address as the functions reach it
//   SUPABASE_ANON_KEY          the publishable key
//   SUPABASE_SERVICE_ROLE_KEY  the service key (never leaves the function)
//   KELVO_PUBLIC_URL           the project's public address, for the signed
//                              addresses handed to players (default SUPABASE_URL)
//   KELVO_MAIL_URL             an HTTPS mail API taking POST {to, subject, text}
//   KELVO_MAIL_TOKEN           its bearer token

export const corsHeaders: Record<string, string> = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Headers": "authorization, x-client-info, apikey, content-type",
  "Access-Control-Allow-Methods": "POST, OPTIONS",
};

export function env(name: string): string {
  const value = Deno.env.get(name);
  if (!value) throw new Error(`The function is not configured: ${name} is missing.`);
  return value;
}

export function projectUrl(): string {
  return env("SUPABASE_URL").replace(/\/+$/, "");
}

export function publicUrl(): string {
  return (Deno.env.get("KELVO_PUBLIC_URL") ?? projectUrl()).replace(/\/+$/, "");
}

export function answer(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { ...corsHeaders, "Content-Type": "application/json" },
  });
}

export function refuse(status: number, error: string): Response {
  return answer(status, { error });
}

export interface Reply {
  status: number;
  body: any;
}

// One call of a project service. `key` is the bearer (the service key unless
// a caller's token is passed on).
export async function call(
  method: string,
  path: string,
  body?: unknown,
  options: { key?: string; headers?: Record<string, string> } = {},
): Promise<Reply> {
  const service = env("SUPABASE_SERVICE_ROLE_KEY");
  const headers: Record<string, string> = {
    apikey: options.key === undefined ? service : env("SUPABASE_ANON_KEY"),
    Authorization: `Bearer ${options.key ?? service}`,
    ...(options.headers ?? {}),
  };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(projectUrl() + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let parsed: any = null;
  if (text.length > 0) {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = text;
    }
  }
  return { status: res.status, body: parsed };
}

export function ok(reply: Reply): boolean {
  return reply.status >= 200 && reply.status <= 299;
}

// The signed-in account behind a caller's access token, or null for none,
// an anonymous session or an unconfirmed address.
export async function accountOf(req: Request): Promise<{ id: string; email: string } | null> {
  const auth = req.headers.get("Authorization") ?? "";
  const token = auth.toLowerCase().startsWith("bearer ") ? auth.slice(7) : "";
  if (!token) return null;
  const reply = await call("GET", "/auth/v1/user", undefined, { key: token });
  if (!ok(reply) || typeof reply.body !== "object" || reply.body === null) return null;
  const user = reply.body;
  if (user.is_anonymous === true || typeof user.email !== "string" || !user.email_confirmed_at) return null;
  return { id: String(user.id), email: String(user.email) };
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

// `count` characters drawn evenly from `alphabet`.
export function randomText(alphabet: string, count: number): string {
  let out = "";
  const limit = 256 - (256 % alphabet.length);
  while (out.length < count) {
    const bytes = crypto.getRandomValues(new Uint8Array(count * 2));
    for (const b of bytes) {
      if (b < limit && out.length < count) out += alphabet[b % alphabet.length];
    }
  }
  return out;
}

export function randomSecret(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// Equal texts, compared in time independent of where they differ.
export function sameText(a: string, b: string): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

export async function readBody(req: Request): Promise<Record<string, unknown> | null> {
  try {
    const body = await req.json();
    return typeof body === "object" && body !== null && !Array.isArray(body) ? body : null;
  } catch {
    return null;
  }
}
