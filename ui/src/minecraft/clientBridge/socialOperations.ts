// The social operations the client mod's friend and chat actions run. The
// social pages provide them (`provideClientSocialOperations`) when they
// register; until then every such action of a signed-in player answers
// "Socials is unavailable. Try again." and the hosting actions work alone.

import type { LibraryInstance } from "../library/library";

/** The signed-in Kelvo account as the responder needs it. */
export interface ClientSocialAccount {
  username: string;
}

/** A friends snapshot as the social pages load it. */
export interface ClientFriendsSnapshot {
  currentUserId: string;
  friends: unknown;
  requests: unknown;
}

export interface ClientSocialOperations {
  loadFriendsSnapshot(account: ClientSocialAccount): Promise<ClientFriendsSnapshot>;
  loadConversation(account: ClientSocialAccount, friendshipId: string): Promise<unknown>;
  sendChatMessage(account: ClientSocialAccount, friendshipId: string, body: string): Promise<unknown>;
  searchPlayers(account: ClientSocialAccount, query: string): Promise<unknown>;
  sendFriendRequest(account: ClientSocialAccount, name: string): Promise<unknown>;
  respondToFriendRequest(account: ClientSocialAccount, requestId: string, accept: boolean): Promise<unknown>;
  cancelFriendRequest(account: ClientSocialAccount, requestId: string): Promise<unknown>;
  removeFriend(account: ClientSocialAccount, friendshipId: string): Promise<unknown>;
  sendScreenshotFile(account: ClientSocialAccount, friendshipId: string, path: string): Promise<unknown>;
  sendModpackToFriend(account: ClientSocialAccount, entry: LibraryInstance, friendshipId: string): Promise<unknown>;
}

let provided: ClientSocialOperations | null = null;

/** Called once by the social pages' registration. */
export function provideClientSocialOperations(operations: ClientSocialOperations | null): void {
  provided = operations;
}

export function clientSocialOperations(): ClientSocialOperations | null {
  return provided;
}
