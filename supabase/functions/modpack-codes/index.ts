// modpack-codes: modpacks shared under eight-character codes.
//
// Deployed with JWT verification: only signed-in Kelvo accounts call it.
// POST with a JSON body:
//   {action "create", name}    reserves a code: {code, signedUrl} (a signed
//                              upload address for the code's snapshot)
//   {action "publish", code}   once the snapshot is uploaded: {code, expiresAt}
//   {action "cancel", code}    drops a code of the caller and its snapshot
//   {action "resolve", code}   any signed-in player: {signedUrl, fileName,
//                              name, expiresAt} (a signed download address)
// Failures answer {error} with a sentence for the player.
//
// Codes and snapshots live in public.modpack_codes and the private bucket
// "modpack-codes", which no client reaches directly; a published code lives
// 14 days.

import { accountOf, answer, call, corsHeaders, ok, publicUrl, randomText, readBody, refuse } from "../_shared/backend.ts";

const ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
const CODE_LIFETIME_DAYS = 14;
const MAX_RESERVED_PER_HOUR = 10;
const BUCKET = "modpack-codes";

interface CodeRow {
  code: string;
  owner_id: string;
  name: string;
  storage_path: string;
  file_name: string;
  status: string;
  expires_at: string | null;
}

function normalizeCode(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const code = value.replace(/\s+/g, "").toUpperCase();
  return new RegExp(`^[${ALPHABET}]{8}$`).test(code) ? code : null;
}

function safeFileName(name: string): string {
  const base = name.replace(/[^A-Za-z0-9._ ()-]+/g, "_").replace(/\s+/g, " ").trim().slice(0, 100);
  return `${base.length > 0 ? base : "modpack"}.zip`;
}

function encodePath(path: string): string {
  return path.split("/").map(encodeURIComponent).join("/");
}

async function rowOf(code: string): Promise<CodeRow | null> {
  const found = await call("GET", `/rest/v1/modpack_codes?select=*&code=eq.${code}`);
  if (!ok(found) || !Array.isArray(found.body) || found.body.length !== 1) return null;
  return found.body[0] as CodeRow;
}

async function create(userId: string, body: Record<string, unknown>): Promise<Response> {
  const name = typeof body.name === "string" ? body.name.trim() : "";
  if (name.length < 1 || name.length > 120) return refuse(400, "Give the modpack a name of 1 to 120 characters.");
  const since = new Date(Date.now() - 3600 * 1000).toISOString();
  const recent = await call(
    "GET",
    `/rest/v1/modpack_codes?select=code&owner_id=eq.${userId}&created_at=gt.${encodeURIComponent(since)}`,
  );
  if (!ok(recent)) return refuse(503, "Modpack sharing is unavailable. Please try again.");
  if (Array.isArray(recent.body) && recent.body.length >= MAX_RESERVED_PER_HOUR) {
    return refuse(429, "You shared many modpacks in the last hour. Try again later.");
  }
  for (let attempt = 0; attempt < 5; attempt++) {
    const code = randomText(ALPHABET, 8);
    const path = `${userId}/${code}.zip`;
    const stored = await call("POST", "/rest/v1/modpack_codes", {
      code,
      owner_id: userId,
      name,
      storage_path: path,
      file_name: safeFileName(name),
      status: "reserved",
    });
    if (stored.status === 409) continue;
    if (!ok(stored)) return refuse(503, "Modpack sharing is unavailable. Please try again.");
    const signed = await call("POST", `/storage/v1/object/upload/sign/${BUCKET}/${encodePath(path)}`);
    if (!ok(signed) || typeof signed.body?.url !== "string") {
      await call("DELETE", `/rest/v1/modpack_codes?code=eq.${code}`);
      return refuse(503, "Modpack sharing is unavailable. Please try again.");
    }
    // The storage service answers the object name as stored; the address is
    // encoded once here, as its own client does.
    return answer(200, { code, signedUrl: encodeURI(`${publicUrl()}/storage/v1${signed.body.url}`) });
  }
  return refuse(503, "Modpack sharing is unavailable. Please try again.");
}

async function publish(userId: string, code: string): Promise<Response> {
  const row = await rowOf(code);
  if (!row || row.owner_id !== userId) return refuse(404, "This modpack code does not exist.");
  if (row.status === "published") return answer(200, { code, expiresAt: row.expires_at });
  // The snapshot must be there: signing it fails for a missing object.
  const present = await call("POST", `/storage/v1/object/sign/${BUCKET}/${encodePath(row.storage_path)}`, { expiresIn: 60 });
  if (!ok(present)) return refuse(400, "The modpack snapshot was not uploaded. No code was published.");
  const expiresAt = new Date(Date.now() + CODE_LIFETIME_DAYS * 24 * 3600 * 1000).toISOString();
  const updated = await call("PATCH", `/rest/v1/modpack_codes?code=eq.${code}&owner_id=eq.${userId}`, {
    status: "published",
    expires_at: expiresAt,
  });
  if (!ok(updated)) return refuse(503, "Modpack sharing is unavailable. Please try again.");
  return answer(200, { code, expiresAt });
}

async function cancel(userId: string, code: string): Promise<Response> {
  const row = await rowOf(code);
  if (!row || row.owner_id !== userId) return refuse(404, "This modpack code does not exist.");
  await call("DELETE", `/storage/v1/object/${BUCKET}`, { prefixes: [row.storage_path] });
  await call("DELETE", `/rest/v1/modpack_codes?code=eq.${code}&owner_id=eq.${userId}`);
  return answer(200, { cancelled: true });
}

async function resolve(code: string): Promise<Response> {
  const row = await rowOf(code);
  if (!row || row.status !== "published" || !row.expires_at || Date.parse(row.expires_at) <= Date.now()) {
    return refuse(404, "This modpack code does not exist or has expired.");
  }
  const signed = await call("POST", `/storage/v1/object/sign/${BUCKET}/${encodePath(row.storage_path)}`, { expiresIn: 600 });
  if (!ok(signed) || typeof signed.body?.signedURL !== "string") {
    return refuse(404, "This modpack code does not exist or has expired.");
  }
  return answer(200, {
    signedUrl: encodeURI(`${publicUrl()}/storage/v1${signed.body.signedURL}`),
    fileName: row.file_name,
    name: row.name,
    expiresAt: row.expires_at,
  });
}

export async function handler(req: Request): Promise<Response> {
  if (req.method === "OPTIONS") return new Response("ok", { headers: corsHeaders });
  if (req.method !== "POST") return refuse(405, "Modpack codes take POST requests.");
  try {
    const account = await accountOf(req);
    if (!account) return refuse(401, "Sign in to your Kelvo account to use modpack codes.");
    const body = await readBody(req);
    if (!body) return refuse(400, "The request is not a JSON object.");
    if (body.action === "create") return await create(account.id, body);
    const code = normalizeCode(body.code);
    if (!code) return refuse(400, "Enter an eight-character modpack code.");
    switch (body.action) {
      case "publish":
        return await publish(account.id, code);
      case "cancel":
        return await cancel(account.id, code);
      case "resolve":
        return await resolve(code);
      default:
        return refuse(400, "Unknown modpack code action.");
    }
  } catch (_error) {
    return refuse(503, "Modpack sharing is unavailable. Please try again.");
  }
}

if (import.meta.main) Deno.serve(handler);
