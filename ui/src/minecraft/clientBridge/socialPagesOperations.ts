// The client mod's friend and chat actions run the social pages' own
// operations. The responder hands over the signed-in account it read from
// the store, which is the social pages' `KelvoAccount`.

import { loadConversation, sendChatMessage, sendModpackToFriend, sendScreenshotFile } from "../../social/chat/chat";
import type { KelvoAccount } from "../../social/client";
import {
  cancelFriendRequest,
  loadFriendsSnapshot,
  removeFriend,
  respondToFriendRequest,
  searchPlayers,
  sendFriendRequest,
} from "../../social/friends/friends";
import type { ClientSocialAccount, ClientSocialOperations } from "./socialOperations";

const kelvo = (account: ClientSocialAccount) => account as KelvoAccount;

export const SOCIAL_PAGES_OPERATIONS: ClientSocialOperations = {
  loadFriendsSnapshot: (account) => loadFriendsSnapshot(kelvo(account)),
  loadConversation: (account, friendshipId) => loadConversation(kelvo(account), friendshipId),
  sendChatMessage: (account, friendshipId, body) => sendChatMessage(kelvo(account), friendshipId, body),
  searchPlayers: (account, query) => searchPlayers(kelvo(account), query),
  sendFriendRequest: (account, name) => sendFriendRequest(kelvo(account), name),
  respondToFriendRequest: (account, requestId, accept) => respondToFriendRequest(kelvo(account), requestId, accept),
  cancelFriendRequest: (account, requestId) => cancelFriendRequest(kelvo(account), requestId),
  removeFriend: (account, friendshipId) => removeFriend(kelvo(account), friendshipId),
  sendScreenshotFile: (account, friendshipId, path) => sendScreenshotFile(kelvo(account), friendshipId, path),
  sendModpackToFriend: (account, entry, friendshipId) => sendModpackToFriend(kelvo(account), friendshipId, entry),
};
