// The clean-up of what the retired live sharing left on this computer:
// modpacks installed from a share and worlds imported from other players go
// to the Trash through the back end; the player's own shared worlds stay
// where they are, and bindings whose ownership cannot be told are forgotten
// after a fixed date. Nothing here asks the player anything.

import { invokeCommand, isDesktopApp } from "../../foundation/desktop";
import type { RetirementWorldTarget } from "../../foundation/commands/social";
import { getSocialClient, type KelvoAccount, socialError, syncSocialProfile } from "../client";

/** The Minecraft library's key and change event (its records are edited here as stored, field for field). */
export const MODPACK_LIBRARY_KEY = "kelvo.modpacks.v1";
export const LIBRARY_CHANGED_EVENT = "kelvo:modpack-library-changed";
export const WORLD_BINDINGS_KEY = "kelvo.shared-world-bindings.v1";
export const RETIREMENT_SUMMARY_KEY = "kelvo.social-retirement.v1";
/** Bindings of unknown ownership are dropped from this moment on. */
export const UNCLASSIFIED_DEADLINE = Date.parse("2026-09-19T22:00:00.000Z");
export const OWNERSHIP_UNCHECKED = "World ownership could not be checked yet; the launcher will retry later.";

export interface SharedWorldBinding {
  worldId: string;
  instanceId: string;
  worldName: string;
}

export interface SharedWorld {
  id: string;
  accessLevel: string;
}

export interface RetirementSummary {
  retiredModpacks: number;
  retiredWorlds: number;
  retainedOwnedWorlds: number;
  retainedUnclassifiedWorlds: number;
  errors: string[];
  complete: boolean;
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readWorldBindings(): SharedWorldBinding[] {
  try {
    const value: unknown = JSON.parse(storage()?.getItem(WORLD_BINDINGS_KEY) ?? "[]");
    if (!Array.isArray(value)) return [];
    return value.filter(
      (b): b is SharedWorldBinding =>
        typeof b === "object" &&
        b !== null &&
        typeof (b as SharedWorldBinding).worldId === "string" &&
        typeof (b as SharedWorldBinding).instanceId === "string" &&
        typeof (b as SharedWorldBinding).worldName === "string",
    ).map((b) => ({ worldId: b.worldId, instanceId: b.instanceId, worldName: b.worldName }));
  } catch {
    return [];
  }
}

function writeWorldBindings(list: readonly SharedWorldBinding[]): void {
  try {
    if (list.length === 0) storage()?.removeItem(WORLD_BINDINGS_KEY);
    else storage()?.setItem(WORLD_BINDINGS_KEY, JSON.stringify(list));
  } catch {
    // Kept for the next run.
  }
}

/** The shared worlds the signed-in player can see, with their access level. */
export async function listSharedWorlds(account: KelvoAccount): Promise<SharedWorld[]> {
  await syncSocialProfile(account);
  const client = await getSocialClient();
  const { data, error } = await client.rpc("shared_world_list");
  if (error) throw socialError(error);
  return ((Array.isArray(data) ? data : []) as Record<string, unknown>[]).map((row) => ({
    id: String(row.id),
    accessLevel: String(row.access_level),
  }));
}

const SHARE_FIELDS = ["sharedRevision", "sharedLatestRevision", "sharedOwnerName"] as const;

type StoredRecord = Record<string, unknown> & { id?: unknown; sharedModpackId?: unknown };

const isShared = (r: StoredRecord) => typeof r.sharedModpackId === "string" && r.sharedModpackId !== "";

function stripped(record: StoredRecord): StoredRecord {
  if (isShared(record)) return record;
  const out = { ...record };
  for (const key of SHARE_FIELDS) delete out[key];
  return out;
}

/** The library's records as stored; the library itself reads them again after a change. */
function readLibrary(): StoredRecord[] {
  try {
    const value: unknown = JSON.parse(storage()?.getItem(MODPACK_LIBRARY_KEY) ?? "[]");
    return Array.isArray(value) ? value.filter((r): r is StoredRecord => typeof r === "object" && r !== null && !Array.isArray(r)) : [];
  } catch {
    return [];
  }
}

function writeLibrary(records: readonly StoredRecord[]): void {
  try {
    storage()?.setItem(MODPACK_LIBRARY_KEY, JSON.stringify(records));
    window.dispatchEvent(new Event(LIBRARY_CHANGED_EVENT));
  } catch {
    // The next run tries again.
  }
}

export interface RetirementDeps {
  listSharedWorlds?: (account: KelvoAccount) => Promise<SharedWorld[]>;
  now?: () => number;
}

export async function retireSharedContent(account: KelvoAccount | null, deps: RetirementDeps = {}): Promise<RetirementSummary> {
  if (!isDesktopApp())
    return { retiredModpacks: 0, retiredWorlds: 0, retainedOwnedWorlds: 0, retainedUnclassifiedWorlds: 0, errors: [], complete: true };
  const now = deps.now?.() ?? Date.now();
  const records = readLibrary();
  const bindings = readWorldBindings();
  type Kind = "owned" | "imported" | "unclassified";
  const kinds = new Map<SharedWorldBinding, Kind>(bindings.map((b) => [b, "unclassified"]));
  let unchecked = false;
  if (account && bindings.length > 0) {
    try {
      const worlds = await (deps.listSharedWorlds ?? listSharedWorlds)(account);
      const levels = new Map(worlds.map((w) => [w.id, w.accessLevel]));
      for (const b of bindings) {
        const level = levels.get(b.worldId);
        kinds.set(b, level === undefined ? "unclassified" : level === "owner" ? "owned" : "imported");
      }
    } catch {
      unchecked = true;
    }
  }
  const imported = bindings.filter((b) => kinds.get(b) === "imported");
  const result = await invokeCommand("retire_shared_social_content", {
    modpackInstanceIds: records.filter(isShared).map((r) => String(r.id)),
    importedWorlds: imported.map((b) => ({ instanceId: b.instanceId, worldName: b.worldName })),
  });
  const retiredIds = new Set(result.retiredModpackIds);
  const retiredWorlds: RetirementWorldTarget[] = result.retiredWorlds;

  const holdsShareFields = (r: StoredRecord) => !isShared(r) && SHARE_FIELDS.some((k) => k in r);
  let remaining = records;
  if (retiredIds.size > 0 || records.some(holdsShareFields)) {
    remaining = records.filter((r) => !retiredIds.has(String(r.id))).map(stripped);
    writeLibrary(remaining);
  }

  const wasRetired = (b: SharedWorldBinding) => retiredWorlds.some((w) => w.instanceId === b.instanceId && w.worldName === b.worldName);
  const pastDeadline = now >= UNCLASSIFIED_DEADLINE;
  let keptUnclassified = 0;
  const owned = bindings.filter((b) => kinds.get(b) === "owned").length;
  const left = bindings.filter((b) => {
    const kind = kinds.get(b);
    if (kind === "owned") return false;
    if (kind === "imported") return !wasRetired(b);
    if (pastDeadline) {
      keptUnclassified += 1;
      return false;
    }
    return true;
  });
  if (left.length !== bindings.length) {
    // Dropping a binding drops every entry of that world.
    const gone = new Set(bindings.filter((b) => !left.includes(b)).map((b) => b.worldId));
    writeWorldBindings(left.filter((b) => !gone.has(b.worldId)));
  }

  const errors = [...result.errors];
  if (unchecked && !pastDeadline) errors.push(OWNERSHIP_UNCHECKED);
  const summary: RetirementSummary = {
    retiredModpacks: result.retiredModpackIds.length,
    retiredWorlds: retiredWorlds.length,
    retainedOwnedWorlds: owned,
    retainedUnclassifiedWorlds: keptUnclassified,
    errors,
    complete: !remaining.some(isShared) && readWorldBindings().length === 0,
  };
  try {
    storage()?.setItem(RETIREMENT_SUMMARY_KEY, JSON.stringify({ ...summary, updatedAt: new Date(now).toISOString() }));
  } catch {
    // The summary is only a record.
  }
  return summary;
}

/** The toast of a run, or none when it changed nothing and failed nowhere. */
export function retirementToast(summary: RetirementSummary): { title: string; message: string; tone: "info" | "warning" } | null {
  const total = summary.retiredModpacks + summary.retiredWorlds + summary.retainedOwnedWorlds + summary.retainedUnclassifiedWorlds;
  if (total > 0)
    return {
      title: summary.complete ? "Kelvo Social cleanup complete" : "Kelvo Social cleanup updated",
      message: `${summary.retiredModpacks} shared modpack(s) and ${summary.retiredWorlds} imported world(s) moved to the Trash. Your own worlds were kept.`,
      tone: "info",
    };
  if (summary.errors.length > 0) return { title: "Kelvo Social cleanup will retry", message: summary.errors[0] as string, tone: "warning" };
  return null;
}
