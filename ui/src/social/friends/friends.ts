// Friends against the social backend: the snapshot of friendships and
// pending requests that the hub, the notification watcher and the in-game
// client read, the player search, and the request operations. The backend's
// row rules decide which rows a player sees; the window reads both tables
// without filters and keeps only what involves the signed-in player.

import {
  getSocialClient,
  type KelvoAccount,
  loadSocialProfiles,
  socialError,
  type SocialPlayer,
  type SocialProfileRow,
  syncSocialProfile,
  toSocialPlayer,
} from "../client";

/** A friend: the other member's player record, the friendship and since when. */
export interface Friend extends SocialPlayer {
  friendshipId: string;
  friendsSince: string;
}

export interface FriendRequest {
  id: string;
  /** "incoming" when the signed-in player received it. */
  direction: "incoming" | "outgoing";
  player: SocialPlayer;
  createdAt: string;
}

export interface FriendsSnapshot {
  currentUserId: string;
  friends: Friend[];
  requests: FriendRequest[];
}

interface FriendshipRow {
  id: string;
  member_a: string;
  member_b: string;
  created_at: string;
}

interface RequestRow {
  id: string;
  sender_id: string;
  receiver_id: string;
  created_at: string;
}

/** Every failure of a social operation travels as one sentence. */
async function socialStep<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error: unknown) {
    throw socialError(error);
  }
}

function rowsOf<T>(answer: { data: unknown; error: unknown }): T[] {
  if (answer.error) throw answer.error;
  return Array.isArray(answer.data) ? (answer.data as T[]) : [];
}

/** Online friends first, then by name as the reader's language orders it. */
export function orderFriends(friends: readonly Friend[]): Friend[] {
  return [...friends].sort((a, b) => {
    if (a.online !== b.online) return a.online ? -1 : 1;
    return a.kelvoName.localeCompare(b.kelvoName);
  });
}

/**
 * The snapshot from the two tables' rows: a friendship or request whose
 * other player has no profile row is left out.
 */
export function buildSnapshot(
  currentUserId: string,
  friendships: readonly FriendshipRow[],
  requests: readonly RequestRow[],
  profiles: ReadonlyMap<string, SocialProfileRow>,
): FriendsSnapshot {
  const friends: Friend[] = [];
  for (const row of friendships) {
    const other = row.member_a === currentUserId ? row.member_b : row.member_a;
    const profile = profiles.get(other);
    if (!profile) continue;
    friends.push({ ...toSocialPlayer(profile), friendshipId: row.id, friendsSince: row.created_at });
  }
  const list: FriendRequest[] = [];
  for (const row of requests) {
    const incoming = row.receiver_id === currentUserId;
    const profile = profiles.get(incoming ? row.sender_id : row.receiver_id);
    if (!profile) continue;
    list.push({ id: row.id, direction: incoming ? "incoming" : "outgoing", player: toSocialPlayer(profile), createdAt: row.created_at });
  }
  return { currentUserId, friends: orderFriends(friends), requests: list };
}

export function loadFriendsSnapshot(account: KelvoAccount): Promise<FriendsSnapshot> {
  return socialStep(async () => {
    const user = await syncSocialProfile(account);
    const client = await getSocialClient();
    const [friendships, requests] = await Promise.all([
      client.from("friendships").select("id,member_a,member_b,created_at").order("created_at", { ascending: false }),
      client.from("friend_requests").select("id,sender_id,receiver_id,created_at").order("created_at", { ascending: false }),
    ]);
    const friendRows = rowsOf<FriendshipRow>(friendships);
    const requestRows = rowsOf<RequestRow>(requests);
    const others = new Set<string>();
    for (const f of friendRows) for (const id of [f.member_a, f.member_b]) if (id !== user.id) others.add(id);
    for (const r of requestRows) for (const id of [r.sender_id, r.receiver_id]) if (id !== user.id) others.add(id);
    const profiles = await loadSocialProfiles([...others]);
    return buildSnapshot(user.id, friendRows, requestRows, profiles);
  });
}

export const SEARCH_MAX_CHARS = 16;
export const SEARCH_MIN_CHARS = 2;

/** A Kelvo name as the search takes it: ASCII letters, digits and "_", at most 16. */
export function cleanPlayerQuery(text: string): string {
  return text.trim().replace(/[^A-Za-z0-9_]/g, "").slice(0, SEARCH_MAX_CHARS);
}

function isMissingSearchFunction(error: unknown): boolean {
  if (typeof error !== "object" || error === null) return false;
  const { code, message } = error as { code?: unknown; message?: unknown };
  return code === "PGRST202" || (typeof message === "string" && message.includes("social_search_players"));
}

export function searchPlayers(account: KelvoAccount, text: string): Promise<SocialPlayer[]> {
  const query = cleanPlayerQuery(text);
  if (query.length < SEARCH_MIN_CHARS) return Promise.resolve([]);
  return socialStep(async () => {
    const user = await syncSocialProfile(account);
    const client = await getSocialClient();
    let rows: SocialProfileRow[];
    const answer = await client.rpc("social_search_players", { p_query: query });
    if (answer.error && isMissingSearchFunction(answer.error)) {
      // A backend without the search function: a prefix match of the
      // profiles table ("_" is a wildcard of the pattern, so it is escaped).
      const fallback = await client
        .from("social_profiles")
        .select("user_id,minecraft_id,minecraft_name,last_seen")
        .ilike("minecraft_name", `${query.replace(/_/g, "\\_")}%`)
        .neq("user_id", user.id)
        .limit(8);
      rows = rowsOf<SocialProfileRow>(fallback);
    } else {
      rows = rowsOf<SocialProfileRow>(answer);
    }
    rows = rows.filter((row) => row.user_id !== user.id);
    const profiles = await loadSocialProfiles(rows.map((row) => row.user_id));
    return rows.map((row) => toSocialPlayer(profiles.get(row.user_id) ?? row));
  });
}

async function callProcedure(account: KelvoAccount, name: string, args: Record<string, unknown>): Promise<void> {
  await socialStep(async () => {
    await syncSocialProfile(account);
    const answer = await (await getSocialClient()).rpc(name, args);
    if (answer.error) throw answer.error;
  });
}

export function sendFriendRequest(account: KelvoAccount, kelvoName: string): Promise<void> {
  return callProcedure(account, "social_send_friend_request", { p_minecraft_name: kelvoName.trim() });
}

export function respondToFriendRequest(account: KelvoAccount, requestId: string, accept: boolean): Promise<void> {
  return callProcedure(account, "social_respond_friend_request", { p_request_id: requestId, p_accept: accept });
}

export function cancelFriendRequest(account: KelvoAccount, requestId: string): Promise<void> {
  return callProcedure(account, "social_cancel_friend_request", { p_request_id: requestId });
}

/**
 * Ends a friendship; the hub has no control for it, the in-game client uses it.
 * The backend queues the friendship's attachments; the clean-up function then
 * removes them through the storage service. A failed clean-up does not undo
 * the unfriend: the queue waits for the next one.
 */
export async function removeFriend(account: KelvoAccount, friendshipId: string): Promise<void> {
  await callProcedure(account, "social_remove_friend", { p_friendship_id: friendshipId });
  try {
    await (await getSocialClient()).functions.invoke("social-cleanup", { body: {} });
  } catch {
    // Left for the next clean-up.
  }
}
