// The social test stack's function runtime: serves every edge function of
// supabase/functions on one loopback port, each under its own name, as the
// hosted runtime does one per deployment. Prints "LISTEN <port>" when ready.

import { handler as btd6Submissions } from "../../supabase/functions/btd6-submissions/index.ts";
import { handler as kelvoLogin } from "../../supabase/functions/kelvo-login/index.ts";
import { handler as modpackCodes } from "../../supabase/functions/modpack-codes/index.ts";
import { handler as socialCleanup } from "../../supabase/functions/social-cleanup/index.ts";

const functions: Record<string, (req: Request) => Promise<Response>> = {
  "btd6-submissions": btd6Submissions,
  "kelvo-login": kelvoLogin,
  "modpack-codes": modpackCodes,
  "social-cleanup": socialCleanup,
};

Deno.serve(
  {
    hostname: "127.0.0.1",
    port: 0,
    onListen: ({ port }) => console.log(`LISTEN ${port}`),
  },
  (req: Request) => {
    const name = new URL(req.url).pathname.split("/")[1] ?? "";
    const fn = functions[name];
    if (!fn) return new Response(JSON.stringify({ error: "no such function" }), { status: 404 });
    return fn(req);
  },
);
