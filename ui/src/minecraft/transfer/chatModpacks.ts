// The Minecraft modpack library as the chat sees it: the records its picker
// offers and the "Installed" mark reads, and the record a modpack installed
// from a chat message becomes (id "chat-pack-…", violet, provider "Local",
// the attachment's storage path kept so it is never installed twice).

import type { ChatModpackSource } from "../../social/chat/modpackSource";
import { type LibraryInstance, modpackLibrary, NEVER_PLAYED, visibleInstances } from "../library/library";

export function chatEntry(instanceId: string, summary: { name: string; gameVersion: string; loader: string }, attachmentPath: string): LibraryInstance {
  return {
    id: instanceId,
    name: summary.name,
    version: summary.gameVersion,
    loader: summary.loader,
    lastPlayed: NEVER_PLAYED,
    status: "ready",
    favorite: false,
    icon: "archive",
    tone: "violet",
    provider: "Local",
    chatAttachmentPath: attachmentPath,
  };
}

export const CHAT_MODPACK_SOURCE: ChatModpackSource = {
  list: () => visibleInstances(modpackLibrary().read()),
  subscribe: (onChange) => modpackLibrary().subscribe(onChange),
  addInstalled: (instanceId, summary, attachmentPath) => modpackLibrary().add(chatEntry(instanceId, summary, attachmentPath)),
};
