// The Minecraft versions the editor offers: a fixed list that works without
// the network, extended once at page start by the back end's answer.

/** 85 versions, newest first; the back end's manifest adds what is missing. */
export const FIXED_VERSIONS: readonly string[] = Object.freeze([
  "26.2", "26.1.2", "26.1.1", "26.1", "1.21.8", "1.21.7", "1.21.6", "1.21.5", "1.21.4", "1.21.3",
  "1.21.2", "1.21.1", "1.21", "1.20.6", "1.20.5", "1.20.4", "1.20.3", "1.20.2", "1.20.1", "1.20",
  "1.19.4", "1.19.3", "1.19.2", "1.19.1", "1.19", "1.18.2", "1.18.1", "1.18", "1.17.1", "1.17",
  "1.16.5", "1.16.4", "1.16.3", "1.16.2", "1.16.1", "1.16", "1.15.2", "1.15.1", "1.15", "1.14.4",
  "1.14.3", "1.14.2", "1.14.1", "1.14", "1.13.2", "1.13.1", "1.13", "1.12.2", "1.12.1", "1.12",
  "1.11.2", "1.11.1", "1.11", "1.10.2", "1.10.1", "1.10", "1.9.4", "1.9.3", "1.9.2", "1.9.1",
  "1.9", "1.8.9", "1.8", "1.7.10", "1.7.9", "1.7.2", "1.6.4", "1.6.2", "1.6.1", "1.5.2",
  "1.5.1", "1.4.7", "1.4.6", "1.4.5", "1.4.4", "1.4.2", "1.3.2", "1.3.1", "1.2.5", "1.2.4",
  "1.2.3", "1.2.2", "1.2.1", "1.1", "1.0",
]);

export const DEFAULT_VERSION = "1.21.1";
export const DEFAULT_LOADER = "Fabric";

/**
 * The fixed list first, then the answered versions it lacks, without
 * duplicates. An answer that is not a list of texts changes nothing.
 */
export function mergeVersions(fixed: readonly string[], answered: unknown): string[] {
  const out = [...fixed];
  if (!Array.isArray(answered)) return out;
  const seen = new Set(out);
  for (const v of answered) {
    if (typeof v !== "string" || v === "" || seen.has(v)) continue;
    seen.add(v);
    out.push(v);
  }
  return out;
}
