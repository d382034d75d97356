// btd6-submissions: the backend's own check of a Bloons TD 6 community
// submission's file.
//
// Deployed with JWT verification. The SHA-256 and size a moderator reviews
// (and installs verify against) are computed here from the object the
// storage service holds, never taken from the submitter's claim; a
// submission is approved only once checked.
//   POST {action "check", storagePath}
//     the submission's creator or a moderator: reads the stored object with
//     the service key, records its digest and size on the submission and
//     answers {sha256, sizeBytes}
// Failures answer {error} with a sentence for the player.

import { accountOf, answer, call, corsHeaders, env, ok, projectUrl, readBody, refuse } from "../_shared/backend.ts";

const BUCKET = "btd6-mod-submissions";
// The bucket's own cap.
const MAX_BYTES = 268435456;

function encodePath(path: string): string {
  return path.split("/").map(encodeURIComponent).join("/");
}

async function check(userId: string, storagePath: string): Promise<Response> {
  if (storagePath.length === 0 || storagePath.length > 400) return refuse(400, "Name the submission's file.");
  const rows = await call(
    "GET",
    `/rest/v1/btd6_mod_submissions?select=owner_id&storage_path=eq.${encodeURIComponent(storagePath)}`,
  );
  if (!ok(rows) || !Array.isArray(rows.body)) return refuse(503, "Kelvo could not check this mod. Try again later.");
  if (rows.body.length === 0) return refuse(404, "This submission no longer exists.");
  if (!rows.body.some((r: { owner_id: string }) => r.owner_id === userId)) {
    const moderator = await call("GET", `/rest/v1/kelvo_moderators?select=user_id&user_id=eq.${userId}`);
    if (!ok(moderator) || !Array.isArray(moderator.body)) return refuse(503, "Kelvo could not check this mod. Try again later.");
    if (moderator.body.length === 0) return refuse(404, "This submission no longer exists.");
  }
  const service = env("SUPABASE_SERVICE_ROLE_KEY");
  const res = await fetch(`${projectUrl()}/storage/v1/object/authenticated/${BUCKET}/${encodePath(storagePath)}`, {
    headers: { apikey: service, Authorization: `Bearer ${service}` },
  });
  if (!res.ok) {
    await res.body?.cancel();
    return refuse(404, "The submission's file is missing from storage.");
  }
  const bytes = new Uint8Array(await res.arrayBuffer());
  if (bytes.length === 0 || bytes.length > MAX_BYTES) return refuse(400, "The submission's file is empty or too large.");
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  const sha256 = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
  const recorded = await call("POST", "/rest/v1/rpc/kelvo_record_btd6_check", {
    p_storage_path: storagePath,
    p_sha256: sha256,
    p_size_bytes: bytes.length,
  });
  if (!ok(recorded)) return refuse(503, "Kelvo could not check this mod. Try again later.");
  if (recorded.body !== true) return refuse(404, "This submission no longer exists.");
  return answer(200, { sha256, sizeBytes: bytes.length });
}

export async function handler(req: Request): Promise<Response> {
  if (req.method === "OPTIONS") return new Response("ok", { headers: corsHeaders });
  if (req.method !== "POST") return refuse(405, "The mod check takes POST requests.");
  const body = await readBody(req);
  if (!body) return refuse(400, "The request is not a JSON object.");
  try {
    const account = await accountOf(req);
    if (!account) return refuse(401, "Sign in to your Kelvo account first.");
    if (body.action !== "check") return refuse(400, "Unknown step.");
    return await check(account.id, typeof body.storagePath === "string" ? body.storagePath : "");
  } catch (_error) {
    return refuse(503, "Kelvo could not check this mod. Try again later.");
  }
}

if (import.meta.main) Deno.serve(handler);
