// The one check for picture and attachment addresses that came from the
// backend or from other players: only the configured backend's own storage
// addresses are used; anything else (another host, plain http, user
// information, an encoded path that could climb out of its bucket) is dropped.

import { getSocialConfig } from "./config";

const STORAGE_PREFIX = "/storage/v1/object/";
const ACCESS_KINDS = new Set(["public", "sign", "authenticated"]);

export interface StorageUrlOptions {
  /** Only these buckets; any bucket when absent. */
  buckets?: readonly string[];
  /** The backend's address; the configured one when absent. */
  backendUrl?: string;
}

function decodedSegments(path: string): string[] | null {
  const out: string[] = [];
  for (const raw of path.split("/")) {
    let segment: string;
    try {
      segment = decodeURIComponent(raw);
    } catch {
      return null;
    }
    // A decoded slash or backslash would make a new segment somewhere else.
    if (segment.includes("/") || segment.includes("\\")) return null;
    if (segment === "") continue;
    // The URL parser folded plain dot segments already; an encoded one
    // left here is read differently by different servers: refused.
    if (segment === "." || segment === "..") return null;
    out.push(segment);
  }
  return out;
}

/**
 * The address as text when it is an https storage address of the backend
 * (`/storage/v1/object/<public|sign|authenticated>/<bucket>/<object…>`;
 * a percent-encoded dot segment or slash is refused); else null.
 */
export function backendStorageUrl(address: unknown, options: StorageUrlOptions = {}): string | null {
  if (typeof address !== "string" || address.trim() === "") return null;
  const backend = (options.backendUrl ?? getSocialConfig().supabaseUrl).trim();
  if (backend === "") return null;
  let base: URL;
  let url: URL;
  try {
    base = new URL(backend);
    url = new URL(address.trim());
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || base.protocol !== "https:") return null;
  if (url.username !== "" || url.password !== "") return null;
  if (url.origin !== base.origin) return null;
  // The raw path, as sent: the URL parser already folded plain dot
  // segments, the encoded ones are folded here.
  const segments = decodedSegments(url.pathname);
  if (segments === null) return null;
  const prefix = STORAGE_PREFIX.split("/").filter(Boolean);
  if (segments.length < prefix.length + 3) return null;
  if (prefix.some((p, i) => segments[i] !== p)) return null;
  const kind = segments[prefix.length];
  const bucket = segments[prefix.length + 1];
  if (!ACCESS_KINDS.has(kind ?? "")) return null;
  if (options.buckets && !options.buckets.includes(bucket ?? "")) return null;
  return url.href;
}

export function isBackendStorageUrl(address: unknown, options: StorageUrlOptions = {}): boolean {
  return backendStorageUrl(address, options) !== null;
}
