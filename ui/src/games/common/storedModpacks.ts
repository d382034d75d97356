// What the modded games' stored modpack lists share: the stored text read as
// a list of records (text that does not parse, or a value that is not an
// array, is an empty list; entries that are not records go), and the fields
// every modpack has, read defensively.

export type StoredRecord = Record<string, unknown>;

function isRecord(value: unknown): value is StoredRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function storedRecords(text: string | null): StoredRecord[] {
  let value: unknown;
  try {
    value = JSON.parse(text ?? "[]");
  } catch {
    return [];
  }
  return Array.isArray(value) ? value.filter(isRecord) : [];
}

/** The texts of a stored list (anything else in it goes); an empty list where there is none. */
export function storedTexts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((n): n is string => typeof n === "string") : [];
}

/** The picture and the two time stamps of a stored modpack; a missing time stamp reads as now. */
export function storedModpackFields(entry: StoredRecord) {
  const now = new Date().toISOString();
  return {
    iconDataUrl: typeof entry.iconDataUrl === "string" ? entry.iconDataUrl : null,
    createdAt: typeof entry.createdAt === "string" ? entry.createdAt : now,
    updatedAt: typeof entry.updatedAt === "string" ? entry.updatedAt : now,
  };
}
