// The FiveM invitation a chat message carries, and the join-address rule it
// uses: one module for the FiveM pages (which send invitations) and the chat
// (which shows them as cards with a join button).

/** The FiveM platform's join-link host. */
export const FIVEM_JOIN_HOST = "cfx.re";
export const FIVEM_INVITE_PREFIX = "[Kelvo FiveM Invite] ";
const SEPARATOR = " | ";

const JOIN_LINK = new RegExp(`^${FIVEM_JOIN_HOST.replace(/\./g, "\\.")}/join/[A-Za-z0-9]{4,32}$`);
const HOST_PORT = /^([A-Za-z0-9.-]{1,240}):([0-9]{1,5})$/;

/** True for a join link or a host:port, tested on the trimmed text. */
export function isFiveMAddress(text: string): boolean {
  const target = text.trim();
  if (target.startsWith(`${FIVEM_JOIN_HOST}/join/`)) return JOIN_LINK.test(target);
  const match = HOST_PORT.exec(target);
  if (!match) return false;
  const port = Number(match[2]);
  return port >= 1 && port <= 65535;
}

/** `FiveMInviteMessage`: the prefix, the name cut to 64 characters, " | " and the address. */
export function formatFiveMInvite(name: string, address: string): string {
  return `${FIVEM_INVITE_PREFIX}${Array.from(name).slice(0, 64).join("")}${SEPARATOR}${address}`;
}

export interface FiveMInvite {
  name: string;
  address: string;
}

/** The invitation a chat text carries (split at its last " | "), or null for an ordinary message. */
export function parseFiveMInvite(text: string): FiveMInvite | null {
  if (!text.startsWith(FIVEM_INVITE_PREFIX)) return null;
  const at = text.lastIndexOf(SEPARATOR);
  if (at < FIVEM_INVITE_PREFIX.length) return null;
  const name = text.slice(FIVEM_INVITE_PREFIX.length, at).trim();
  const address = text.slice(at + SEPARATOR.length).trim();
  if (name === "" || !isFiveMAddress(address)) return null;
  return { name, address };
}
