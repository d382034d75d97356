// social-cleanup: removes the attachments of ended friendships from storage.
//
// Deployed with JWT verification: any signed-in Kelvo account may ask for a
// clean-up (the window does after ending a friendship); it removes only what
// the backend queued in public.kelvo_storage_removals, never a name the
// caller chooses. The storage service refuses direct deletes on its tables,
// so the objects go through the Storage API with the service key, which
// removes their bytes as well. A queued name is forgotten only once its
// object is gone, so a failed run leaves the rest for the next one.
//   POST {}  answers {pending} (objects still waiting), or {error}

import { accountOf, answer, call, corsHeaders, ok, refuse } from "../_shared/backend.ts";

// At most this many objects per run, so one call stays short; the rest waits.
const BATCH = 200;

interface Queued {
  bucket_id: string;
  name: string;
}

export async function handler(req: Request): Promise<Response> {
  if (req.method === "OPTIONS") return new Response("ok", { headers: corsHeaders });
  if (req.method !== "POST") return refuse(405, "The clean-up takes POST requests.");
  try {
    if (!(await accountOf(req))) return refuse(401, "Sign in to your Kelvo account first.");
    const due = await call("GET", `/rest/v1/kelvo_storage_removals?select=bucket_id,name&order=queued_at.asc&limit=${BATCH}`);
    if (!ok(due) || !Array.isArray(due.body)) return refuse(503, "Kelvo Social is unavailable.");
    const byBucket = new Map<string, string[]>();
    for (const row of due.body as Queued[]) {
      const names = byBucket.get(row.bucket_id) ?? [];
      names.push(row.name);
      byBucket.set(row.bucket_id, names);
    }
    let failed = false;
    for (const [bucket, prefixes] of byBucket) {
      const removed = await call("DELETE", `/storage/v1/object/${encodeURIComponent(bucket)}`, { prefixes });
      if (!ok(removed)) failed = true;
    }
    const settled = await call("POST", "/rest/v1/rpc/kelvo_storage_removals_settle", {});
    if (!ok(settled) || typeof settled.body !== "number") return refuse(503, "Kelvo Social is unavailable.");
    if (failed) return refuse(503, "Some attachments could not be removed yet; the next clean-up removes them.");
    return answer(200, { pending: settled.body });
  } catch (_error) {
    return refuse(503, "Kelvo Social is unavailable.");
  }
}

if (import.meta.main) Deno.serve(handler);
