// One request of the client mod, forwarded by the back end as the event
// "kelvo-client-request" {id, action, payload}: carried out with the
// window's hosting, library and social operations and answered with
// complete_client_bridge_request as {data} or {error}.

import type { LibraryInstance } from "../library/library";
import type { ClientHostController } from "./hostController";
import type { ClientSocialAccount, ClientSocialOperations } from "./socialOperations";

export const CLIENT_REQUEST_EVENT = "kelvo-client-request";
export const SIGN_IN_FIRST = "Sign in to Kelvo in the launcher.";
export const SOCIALS_UNAVAILABLE = "Socials is unavailable. Try again.";

export interface ClientRequestEvent {
  id: string;
  action: string;
  payload?: unknown;
}

/** What one handling reads, always as current when the event arrives. */
export interface ClientRequestContext {
  host: ClientHostController;
  account(): { kelvoAccount: ClientSocialAccount | null; kelvoLoggedIn: boolean };
  social(): ClientSocialOperations | null;
  library(): LibraryInstance[];
  openChat(friendshipId: string): void;
  complete(id: string, response: unknown): Promise<unknown>;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A text the client sent: not blank, at most `max` long (untrimmed); else "Invalid request.". */
export function checkText(payload: Record<string, unknown>, key: string, max = 500): string {
  const value = payload[key];
  if (typeof value !== "string" || value.trim() === "" || value.length > max) throw new Error("Invalid request.");
  return value;
}

/** An id the client sent: up to 80 ASCII letters, digits, "_" and "-"; else "Invalid identifier.". */
export function checkIdentifier(payload: Record<string, unknown>, key: string): string {
  const value = payload[key];
  if (typeof value !== "string" || value.trim() === "" || value.length > 80 || !/^[A-Za-z0-9_-]+$/.test(value))
    throw new Error("Invalid identifier.");
  return value;
}

async function runSocial(
  action: string,
  payload: Record<string, unknown>,
  account: ClientSocialAccount,
  context: ClientRequestContext,
): Promise<unknown> {
  const ops = () => {
    const social = context.social();
    if (!social) throw new Error(SOCIALS_UNAVAILABLE);
    return social;
  };
  switch (action) {
    case "snapshot": {
      const snapshot = await ops().loadFriendsSnapshot(account);
      return {
        currentUserId: snapshot.currentUserId,
        friends: snapshot.friends,
        requests: snapshot.requests,
        account: { name: account.username },
      };
    }
    case "messages": {
      const friendshipId = checkIdentifier(payload, "friendshipId");
      return { messages: await ops().loadConversation(account, friendshipId) };
    }
    case "send": {
      const friendshipId = checkIdentifier(payload, "friendshipId");
      const body = checkText(payload, "body");
      await ops().sendChatMessage(account, friendshipId, body);
      return {};
    }
    case "search":
      return { players: await ops().searchPlayers(account, checkText(payload, "query", 32)) };
    case "request":
      await ops().sendFriendRequest(account, checkText(payload, "name", 16));
      return {};
    case "respond":
      await ops().respondToFriendRequest(account, checkIdentifier(payload, "requestId"), payload.accept === true);
      return {};
    case "cancel":
      await ops().cancelFriendRequest(account, checkIdentifier(payload, "requestId"));
      return {};
    case "removeFriend":
      await ops().removeFriend(account, checkIdentifier(payload, "friendshipId"));
      return {};
    case "screenshot": {
      const friendshipId = checkIdentifier(payload, "friendshipId");
      const sourcePath = checkText(payload, "sourcePath", 1000);
      await ops().sendScreenshotFile(account, friendshipId, sourcePath);
      return {};
    }
    case "modpacks":
      return {
        modpacks: context.library().map((e) => ({
          id: e.id,
          name: e.name,
          version: e.version,
          loader: e.loader,
          status: e.status,
        })),
      };
    case "sendModpack": {
      const modpackId = checkIdentifier(payload, "modpackId");
      const entry = context.library().find((e) => e.id === modpackId);
      if (!entry) throw new Error("This modpack is no longer in your library.");
      const friendshipId = checkIdentifier(payload, "friendshipId");
      await ops().sendModpackToFriend(account, entry, friendshipId);
      return {};
    }
    case "openChat":
      context.openChat(checkIdentifier(payload, "friendshipId"));
      return {};
    default:
      throw new Error("Unknown client action.");
  }
}

/** Handles one forwarded request to its answer; never rejects. */
export async function handleClientRequest(event: ClientRequestEvent, context: ClientRequestContext): Promise<void> {
  const payload = isRecord(event.payload) ? event.payload : {};
  let response: unknown;
  try {
    if (event.action.startsWith("host")) {
      response = { data: await context.host.run(event.action, payload) };
    } else {
      const { kelvoAccount, kelvoLoggedIn } = context.account();
      if (!kelvoAccount || !kelvoLoggedIn) throw new Error(SIGN_IN_FIRST);
      response = { data: await runSocial(event.action, payload, kelvoAccount, context) };
    }
  } catch (e) {
    response = { error: e instanceof Error ? e.message : SOCIALS_UNAVAILABLE };
  }
  // The connection may have stopped waiting; nothing more to do then.
  await context.complete(event.id, response).catch(() => undefined);
}
