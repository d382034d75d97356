// The saved servers of the Paid tab (kept in local storage), over the join
// address rule the invitation module holds.

import { readStored, writeStored } from "../../foundation";
import { FIVEM_JOIN_HOST, isFiveMAddress } from "../../foundation/fivemInvite";

export { formatFiveMInvite, isFiveMAddress, parseFiveMInvite, FIVEM_JOIN_HOST } from "../../foundation/fivemInvite";

export const SAVED_SERVERS_KEY = "kelvo-launcher.fivem.paid-servers.v1";

/** The sentence of a server that cannot be saved. */
export const SERVER_DETAILS_MESSAGE = `Give the server a name of 1–64 characters and an address as host:30120 or ${FIVEM_JOIN_HOST}/join/code.`;

export interface SavedFiveMServer {
  id: string;
  name: string;
  address: string;
}

function isSaved(value: unknown): value is SavedFiveMServer {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.id === "string" && typeof v.name === "string" && typeof v.address === "string" && isFiveMAddress(v.address);
}

/** The saved servers; entries that are not whole or whose address is invalid are left out. */
export function readSavedServers(): SavedFiveMServer[] {
  return readStored<SavedFiveMServer[]>(
    SAVED_SERVERS_KEY,
    (value) => (Array.isArray(value) ? value.filter(isSaved).map(({ id, name, address }) => ({ id, name, address })) : undefined),
    [],
  );
}

export function writeSavedServers(list: readonly SavedFiveMServer[]): void {
  writeStored(SAVED_SERVERS_KEY, list);
}

/** A new saved server from the form, or null when the details are not valid. */
export function newSavedServer(name: string, address: string): SavedFiveMServer | null {
  const n = name.trim();
  const a = address.trim();
  if (n === "" || Array.from(n).length > 64 || !isFiveMAddress(a)) return null;
  return { id: crypto.randomUUID(), name: n, address: a };
}
