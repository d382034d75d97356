// Test data shared by the Minecraft pages' tests.
import type { LibraryInstance } from "./library/library";

/** A ready library entry with the given id; `patch` overrides any field. */
export function libraryEntry(id: string, patch: Partial<LibraryInstance> = {}): LibraryInstance {
  return {
    id,
    name: `Pack ${id}`,
    version: "1.21.1",
    loader: "Fabric",
    lastPlayed: "Never played",
    status: "ready",
    favorite: false,
    icon: "archive",
    tone: "forest",
    ...patch,
  };
}
