// The chat's view of the Minecraft modpack library. The social pages sit
// below the games and import none of them, so the Minecraft registration
// hands the chat its library through this port: the records the picker
// offers and the "Installed" mark reads, and the one step that adds an
// installed chat modpack as a new record.

import type { InstalledModpackSummary } from "../../foundation/commands";

/** What the chat reads of a library record. */
export interface ChatModpackRecord {
  id: string;
  name: string;
  /** The Minecraft version. */
  version: string;
  loader: string;
  status: string;
  chatAttachmentPath?: string;
}

export interface ChatModpackSource {
  list(): ChatModpackRecord[];
  subscribe(onChange: () => void): () => void;
  /** Puts the record of a modpack installed from chat first in the library. */
  addInstalled(instanceId: string, summary: InstalledModpackSummary, attachmentPath: string): void;
}

const EMPTY: ChatModpackSource = {
  list: () => [],
  subscribe: () => () => undefined,
  addInstalled: () => undefined,
};

let source: ChatModpackSource = EMPTY;

/** Set once by the Minecraft registration. */
export function setChatModpackSource(next: ChatModpackSource): void {
  source = next;
}

export function chatModpackSource(): ChatModpackSource {
  return source;
}
