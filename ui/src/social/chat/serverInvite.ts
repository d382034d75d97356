// FiveM server invitations as chat texts: "[Kelvo FiveM Invite] " + the
// server's name (at most 64 characters) + " | " + a join address. The chat
// shows such a text as an invitation card; the FiveM pages send them.

export const INVITE_PREFIX = "[Kelvo FiveM Invite] ";
const SEPARATOR = " | ";
export const INVITE_NAME_MAX = 64;
/** The FiveM platform's join links: this host, "/join/" and a code. */
export const FIVEM_JOIN_HOST = "cfx.re";

/** A join address: a join link of the platform, or host:port with a port of 1 to 65535. */
export function isFiveMAddress(text: string): boolean {
  const value = text.trim();
  const link = /^(?:https?:\/\/)?(?:www\.)?cfx\.re\/join\/([A-Za-z0-9]+)$/i.exec(value);
  if (link) {
    const code = link[1] ?? "";
    return code.length >= 4 && code.length <= 32;
  }
  const pair = /^([A-Za-z0-9.-]{1,240}):([0-9]{1,5})$/.exec(value);
  if (!pair) return false;
  const port = Number(pair[2]);
  return port >= 1 && port <= 65535;
}

/** The invitation text for a server. */
export function serverInviteMessage(name: string, address: string): string {
  return `${INVITE_PREFIX}${name.slice(0, INVITE_NAME_MAX)}${SEPARATOR}${address}`;
}

/** The server a chat text invites to, or null for an ordinary message. */
export function parseServerInvite(text: string): { name: string; address: string } | null {
  if (!text.startsWith(INVITE_PREFIX)) return null;
  const at = text.lastIndexOf(SEPARATOR);
  if (at < INVITE_PREFIX.length) return null;
  const name = text.slice(INVITE_PREFIX.length, at).trim();
  const address = text.slice(at + SEPARATOR.length).trim();
  if (name === "" || !isFiveMAddress(address)) return null;
  return { name, address };
}
