// A stand-in for the social backend's HTTP routes in unit tests: the client
// library's real requests go to `fetch`, which this answers from a small
// route table and records. Only what the social tests need is there.

export interface RecordedRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: Headers;
  body: unknown;
}

export type RouteAnswer = { status?: number; body?: unknown } | Response;
export type Route = (req: RecordedRequest) => RouteAnswer | Promise<RouteAnswer> | undefined;

export const TEST_BACKEND_URL = "https://unit.supabase.co";
export const TEST_PUBLISHABLE_KEY = "sb_publishable_unittestunittestunittestunittes";

function b64url(text: string): string {
  return btoa(text).replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_");
}

/** An unsigned token of the JWT's shape, which the client library only decodes. */
export function fakeJwt(sub: string, lifetimeSeconds = 3600): string {
  const exp = Math.floor(Date.now() / 1000) + lifetimeSeconds;
  return `${b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }))}.${b64url(JSON.stringify({ sub, exp, role: "authenticated" }))}.sig`;
}

export function testUser(id: string, email: string | null, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    aud: "authenticated",
    role: "authenticated",
    email: email ?? "",
    email_confirmed_at: email ? "2026-01-01T00:00:00Z" : null,
    is_anonymous: email === null,
    app_metadata: {},
    user_metadata: {},
    created_at: "2026-01-01T00:00:00Z",
    ...extra,
  };
}

/** The session answer of the token routes for a user. */
export function sessionFor(user: Record<string, unknown>): Record<string, unknown> {
  return {
    access_token: fakeJwt(String(user.id)),
    refresh_token: `refresh-${String(user.id)}`,
    token_type: "bearer",
    expires_in: 3600,
    expires_at: Math.floor(Date.now() / 1000) + 3600,
    user,
  };
}

export class TestBackend {
  readonly requests: RecordedRequest[] = [];
  private readonly routes: { method: string; path: string; route: Route }[] = [];

  /** Answers `method path` (the path without the query) with `route`; later routes win. */
  on(method: string, path: string, route: Route): this {
    this.routes.unshift({ method, path, route });
    return this;
  }

  calls(method: string, path: string): RecordedRequest[] {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  readonly fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const request = new Request(input, init);
    const url = new URL(request.url);
    const text = request.method === "GET" || request.method === "HEAD" ? "" : await request.text();
    let body: unknown = text;
    try {
      body = text === "" ? null : JSON.parse(text);
    } catch {
      // Not JSON: kept as text.
    }
    const recorded: RecordedRequest = {
      method: request.method,
      path: url.pathname,
      query: url.searchParams,
      headers: request.headers,
      body,
    };
    this.requests.push(recorded);
    for (const r of this.routes) {
      if (r.method !== request.method || r.path !== url.pathname) continue;
      const answer = await r.route(recorded);
      if (answer === undefined) continue;
      if (answer instanceof Response) return answer;
      return new Response(answer.body === undefined ? null : JSON.stringify(answer.body), {
        status: answer.status ?? 200,
        headers: { "Content-Type": "application/json" },
      });
    }
    return new Response(JSON.stringify({ message: `no route for ${request.method} ${url.pathname}` }), {
      status: 404,
      headers: { "Content-Type": "application/json" },
    });
  };
}
