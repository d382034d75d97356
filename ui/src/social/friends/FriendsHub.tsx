// `FriendsHub`: the content of the shell's "socials" modal. Three sections
// (Friends with the conversation pane, Requests, Add player), one error bar
// for every action, the snapshot loaded on opening and polled every ten
// seconds. Every name and text of another player is shown as text.

import { AnimatePresence, motion } from "motion/react";
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";

import { errorText } from "../../foundation/errors";
import { useRequestCounter } from "../../foundation/polling";
import { Icon } from "../../kit/icons";
import { AmbientPixelField } from "../../shell/AmbientPixelField";
import { useAppMembers, useAppStore } from "../../shell/AppStore";
import type { LauncherNotification } from "../../shell/feedback";
import type { ModalContentProps } from "../../shell/ModalHost";
import { isSocialConfigured, type KelvoAccount, type SocialPlayer, socialCooldownRemaining } from "../client";
import { ConversationPane } from "../chat/ConversationPane";
import { PlayerAvatar } from "../profile";
import {
  cancelFriendRequest,
  cleanPlayerQuery,
  type Friend,
  type FriendsSnapshot,
  loadFriendsSnapshot,
  respondToFriendRequest,
  SEARCH_MAX_CHARS,
  SEARCH_MIN_CHARS,
  searchPlayers,
  sendFriendRequest,
} from "./friends";
import "./social.css";

export type HubTab = "friends" | "requests" | "add";
export const POLL_MS = 10_000;
export const SEARCH_DELAY_MS = 280;
const EMPTY_ERROR_TEXT = "Kelvo Social could not establish a session. Wait two minutes, then retry.";

function asTab(tab: string): HubTab {
  return tab === "requests" || tab === "add" ? tab : "friends";
}

/** "99+" above 99, nothing at 0. */
export function badgeText(count: number): string {
  if (count <= 0) return "";
  return count > 99 ? "99+" : String(count);
}

/** Unread social notifications aimed at a section (and, for friends, a conversation). */
export function unreadFor(list: readonly LauncherNotification[], tab: HubTab): LauncherNotification[] {
  return list.filter((n) => n.source === "social" && !n.read && n.action?.social?.tab === tab);
}

function shownError(text: string): string {
  return text.trim() === "{}" ? EMPTY_ERROR_TEXT : text;
}

function textOf(error: unknown, fallback: string): string {
  const text = errorText(error);
  return text.trim() === "" ? fallback : text;
}

export function FriendsHub({ headingId }: ModalContentProps) {
  const account = useAppStore((s) => s.kelvoAccount);
  const { openModal } = useAppMembers("openModal");
  if (!isSocialConfigured()) {
    return (
      <Gate headingId={headingId} title="Kelvo Social is not configured" text="Add the Supabase values to the launcher environment, then restart it." />
    );
  }
  if (!account) {
    return (
      <Gate headingId={headingId} title="Kelvo Social" text="Sign in to Kelvo before using friends and chat.">
        <button type="button" className="social-primary-button" onClick={() => openModal("kelvo-auth")}>
          Sign in to Kelvo
        </button>
      </Gate>
    );
  }
  return <Hub headingId={headingId} account={account} />;
}

function Gate({ headingId, title, text, children }: { headingId: string; title: string; text: string; children?: ReactNode }) {
  return (
    <div className="friends-gate">
      <span className="friends-heading-icon" aria-hidden="true">
        <Icon name="social" size={22} />
      </span>
      <h2 id={headingId}>{title}</h2>
      <p>{text}</p>
      {children}
    </div>
  );
}

function Hub({ headingId, account }: { headingId: string; account: KelvoAccount }) {
  const { socialTarget, notifications, markNotificationRead, notify, openProfileCard, closeProfileCard } = useAppMembers(
    "socialTarget",
    "notifications",
    "markNotificationRead",
    "notify",
    "openProfileCard",
    "closeProfileCard",
  );
  const [tab, setTab] = useState<HubTab>(asTab(socialTarget.tab));
  const [snapshot, setSnapshot] = useState<FriendsSnapshot | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [retryAt, setRetryAt] = useState<number | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(socialTarget.friendshipId ?? null);
  const [busyRequests, setBusyRequests] = useState<ReadonlySet<string>>(new Set());
  const requests = useRequestCounter();
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;

  const store = useCallback(
    (next: FriendsSnapshot) => {
      setSnapshot(next);
      const keep = selectedRef.current !== null && next.friends.some((f) => f.friendshipId === selectedRef.current);
      setSelectedId(keep ? selectedRef.current : (next.friends[0]?.friendshipId ?? null));
    },
    [],
  );

  const fullLoad = useCallback(async () => {
    const n = requests.next();
    setLoading(true);
    try {
      const next = await loadFriendsSnapshot(account);
      if (!requests.isLatest(n)) return;
      store(next);
      setError("");
      setRetryAt(null);
    } catch (e: unknown) {
      if (!requests.isLatest(n)) return;
      setError(textOf(e, "Kelvo Social is unavailable."));
      const wait = socialCooldownRemaining();
      if (wait > 0) setRetryAt(Date.now() + wait);
    } finally {
      if (requests.isLatest(n)) setLoading(false);
    }
  }, [account, requests, store]);

  // Silent loads store what they get and change nothing on failure.
  const silentLoad = useCallback(async () => {
    try {
      const next = await loadFriendsSnapshot(account);
      store(next);
    } catch {
      // the next poll tries again
    }
  }, [account, store]);

  // Every new account record loads in full again.
  useEffect(() => {
    void fullLoad();
  }, [fullLoad]);

  const hasSnapshot = snapshot !== null;
  useEffect(() => {
    if (!hasSnapshot) return undefined;
    const timer = setInterval(() => void silentLoad(), POLL_MS);
    return () => clearInterval(timer);
  }, [hasSnapshot, silentLoad]);

  // Without a snapshot, one full load once the sign-in cooldown is over.
  useEffect(() => {
    if (hasSnapshot || retryAt === null) return undefined;
    const timer = setTimeout(() => void fullLoad(), Math.max(250, retryAt - Date.now() + 250));
    return () => clearTimeout(timer);
  }, [hasSnapshot, retryAt, fullLoad]);

  useEffect(() => {
    setTab(asTab(socialTarget.tab));
    if (socialTarget.friendshipId) setSelectedId(socialTarget.friendshipId);
  }, [socialTarget]);

  // Reading a section marks its notifications read.
  useEffect(() => {
    for (const n of notifications) {
      if (n.source !== "social" || n.read) continue;
      const target = n.action?.social;
      if (tab === "requests" && target?.tab === "requests") markNotificationRead(n.id);
      if (tab === "friends" && selectedId !== null && target?.tab === "friends") {
        if (target.friendshipId === undefined || target.friendshipId === selectedId) markNotificationRead(n.id);
      }
    }
  }, [notifications, tab, selectedId, markNotificationRead]);

  const withRequest = async (id: string, work: () => Promise<void>) => {
    setBusyRequests((s) => new Set(s).add(id));
    try {
      await work();
    } finally {
      setBusyRequests((s) => {
        const next = new Set(s);
        next.delete(id);
        return next;
      });
    }
  };

  const respond = (id: string, accept: boolean) =>
    withRequest(id, async () => {
      try {
        await respondToFriendRequest(account, id, accept);
        if (accept) notify("Friend added", "You can now start chatting.", "success");
        else notify("Request declined", "The friend request was removed.", "info");
        await silentLoad();
        if (accept) setTab("friends");
      } catch (e: unknown) {
        setError(textOf(e, "Request could not be updated."));
      }
    });

  const cancel = (id: string) =>
    withRequest(id, async () => {
      try {
        await cancelFriendRequest(account, id);
        await silentLoad();
      } catch (e: unknown) {
        setError(textOf(e, "Request could not be cancelled."));
      }
    });

  // One function for the hub's life: the pane keeps what it was handed.
  const clearError = useCallback(() => setError(""), []);

  const friends = snapshot?.friends ?? [];
  const selected = friends.find((f) => f.friendshipId === selectedId) ?? null;
  const ownPlayer: SocialPlayer = {
    userId: account.id,
    kelvoId: `kelvo:${account.id}`,
    kelvoName: account.username,
    ...(account.avatarUrl ? { avatarUrl: account.avatarUrl } : {}),
    lastSeen: new Date().toISOString(),
    online: true,
  };
  // The window's one profile card; a friend's has "Message", which opens
  // the conversation here.
  const setProfile = (player: SocialPlayer) => {
    const friend = friends.find((f) => f.userId === player.userId);
    if (!friend) {
      openProfileCard({ player });
      return;
    }
    openProfileCard({
      player,
      onMessage: () => {
        setSelectedId(friend.friendshipId);
        setTab("friends");
        closeProfileCard();
      },
    });
  };

  return (
    <div className="friends-hub">
      <aside className="friends-hub-sidebar">
        <div className="friends-hub-brand">
          <span className="friends-heading-icon" aria-hidden="true">
            <Icon name="social" size={18} />
          </span>
          <div>
            <h2 id={headingId}>Kelvo Social</h2>
            <span>Friends &amp; messages</span>
          </div>
        </div>
        <nav aria-label="Kelvo Social sections">
          <h3>Social</h3>
          <SectionButton tab="friends" current={tab} onSelect={setTab} badge={badgeText(unreadFor(notifications, "friends").length)}>
            Friends
          </SectionButton>
          <SectionButton tab="requests" current={tab} onSelect={setTab} badge={badgeText(unreadFor(notifications, "requests").length)}>
            Requests
          </SectionButton>
          <SectionButton tab="add" current={tab} onSelect={setTab} badge="">
            Add player
          </SectionButton>
        </nav>
        <div className="friends-identity">
          <PlayerAvatar name={account.username} {...(account.avatarUrl ? { avatarUrl: account.avatarUrl } : {})} online />
          <button type="button" className="social-profile-name" aria-label="View your Kelvo profile" onClick={() => setProfile(ownPlayer)}>
            {account.username}
          </button>
        </div>
      </aside>

      <section className="friends-hub-content">
        <AmbientPixelField />
        {error ? (
          <div className="social-error" role="alert">
            <span className="social-error-icon" aria-hidden="true">
              <Icon name="error" size={14} />
            </span>
            <span>{shownError(error)}</span>
            <button type="button" className="social-error-retry" onClick={() => void fullLoad()}>
              Retry
            </button>
            <button type="button" className="social-error-dismiss" aria-label="Dismiss error" title="Dismiss error" onClick={() => setError("")}>
              <Icon name="close" size={10} />
            </button>
          </div>
        ) : null}
        <AnimatePresence mode="wait" initial={false}>
          <motion.div
            key={tab}
            className="social-section-frame"
            initial={{ opacity: 0, x: 12 }}
            animate={{ opacity: 1, x: 0 }}
            exit={{ opacity: 0, x: -12 }}
            transition={{ duration: 0.16 }}
          >
            {tab === "friends" ? (
              <div className="friends-chat-layout">
                <div className="friends-list">
                  <header>
                    <span>Conversations</span>
                    <h3>Friends</h3>
                  </header>
                  {loading && !snapshot ? <p className="social-loading">Syncing friends...</p> : null}
                  {snapshot && friends.length === 0 ? (
                    <div className="social-list-empty">
                      <strong>No friends yet</strong>
                      <span>Add someone by their Kelvo name.</span>
                    </div>
                  ) : null}
                  {friends.map((friend) => (
                    <FriendRow
                      key={friend.friendshipId}
                      friend={friend}
                      selected={friend.friendshipId === selectedId}
                      onProfile={() => setProfile(friend)}
                      onChat={() => setSelectedId(friend.friendshipId)}
                    />
                  ))}
                </div>
                <ConversationPane
                  account={account}
                  friend={selected}
                  section={tab}
                  onError={setError}
                  onClearError={clearError}
                  onOpenProfile={setProfile}
                />
              </div>
            ) : tab === "requests" ? (
              <RequestsSection
                snapshot={snapshot}
                loading={loading}
                busy={busyRequests}
                onProfile={setProfile}
                onRespond={(id, accept) => void respond(id, accept)}
                onCancel={(id) => void cancel(id)}
              />
            ) : (
              <AddPlayerSection
                account={account}
                snapshot={snapshot}
                onProfile={setProfile}
                onError={setError}
                onSent={async () => {
                  setTab("requests");
                  await silentLoad();
                }}
              />
            )}
          </motion.div>
        </AnimatePresence>
      </section>
    </div>
  );
}

function SectionButton({
  tab,
  current,
  onSelect,
  badge,
  children,
}: {
  tab: HubTab;
  current: HubTab;
  onSelect: (tab: HubTab) => void;
  badge: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={tab === current ? "is-active" : ""}
      aria-current={tab === current ? "page" : undefined}
      onClick={() => onSelect(tab)}
    >
      <span>{children}</span>
      {badge ? <span className="friends-badge">{badge}</span> : null}
    </button>
  );
}

function FriendRow({ friend, selected, onProfile, onChat }: { friend: Friend; selected: boolean; onProfile: () => void; onChat: () => void }) {
  return (
    <div className={`social-friend-row${selected ? " is-selected" : ""}`}>
      <PlayerAvatar name={friend.kelvoName} {...(friend.avatarUrl ? { avatarUrl: friend.avatarUrl } : {})} online={friend.online} />
      <button type="button" className="social-friend-open" aria-label={`View ${friend.kelvoName}'s profile`} onClick={onProfile}>
        <strong>{friend.kelvoName}</strong>
        <span>{friend.online ? "Online" : "Offline"}</span>
      </button>
      <button
        type="button"
        className="social-friend-chat"
        title="Open conversation"
        aria-label={`Chat with ${friend.kelvoName}`}
        aria-pressed={selected}
        onClick={onChat}
      >
        <Icon name="social" size={12} />
      </button>
    </div>
  );
}

function RequestsSection({
  snapshot,
  loading,
  busy,
  onProfile,
  onRespond,
  onCancel,
}: {
  snapshot: FriendsSnapshot | null;
  loading: boolean;
  busy: ReadonlySet<string>;
  onProfile: (player: SocialPlayer) => void;
  onRespond: (id: string, accept: boolean) => void;
  onCancel: (id: string) => void;
}) {
  const list = snapshot?.requests ?? [];
  return (
    <div className="social-section">
      <header>
        <h3>Friend requests</h3>
        <p>Accept players you know and trust.</p>
      </header>
      {loading && !snapshot ? <p className="social-loading">Syncing friends...</p> : null}
      {snapshot && list.length === 0 ? (
        <div className="social-list-empty large">
          <strong>No pending requests</strong>
          <span>New requests will appear here and in Notifications.</span>
        </div>
      ) : null}
      <ul className="social-request-list">
        {list.map((r) => (
          <li key={r.id} aria-label={r.player.kelvoName}>
            <PlayerAvatar name={r.player.kelvoName} {...(r.player.avatarUrl ? { avatarUrl: r.player.avatarUrl } : {})} online={r.player.online} />
            <button type="button" className="social-friend-open" onClick={() => onProfile(r.player)}>
              <strong>{r.player.kelvoName}</strong>
              <span>{r.direction === "incoming" ? "Wants to be your friend" : "Request pending"}</span>
            </button>
            <div className="social-request-actions">
              {r.direction === "incoming" ? (
                <>
                  <button type="button" className="social-primary-button" disabled={busy.has(r.id)} onClick={() => onRespond(r.id, true)}>
                    Accept
                  </button>
                  <button
                    type="button"
                    aria-label={`Decline ${r.player.kelvoName}`}
                    title="Decline"
                    disabled={busy.has(r.id)}
                    onClick={() => onRespond(r.id, false)}
                  >
                    <Icon name="close" size={10} />
                  </button>
                </>
              ) : (
                <button type="button" className="social-cancel-request" disabled={busy.has(r.id)} onClick={() => onCancel(r.id)}>
                  Cancel
                </button>
              )}
            </div>
          </li>
        ))}
      </ul>
    </div>
  );
}

function AddPlayerSection({
  account,
  snapshot,
  onProfile,
  onError,
  onSent,
}: {
  account: KelvoAccount;
  snapshot: FriendsSnapshot | null;
  onProfile: (player: SocialPlayer) => void;
  onError: (text: string) => void;
  onSent: () => Promise<void>;
}) {
  const { notify } = useAppMembers("notify");
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<SocialPlayer[]>([]);
  const [searching, setSearching] = useState(false);
  const [searched, setSearched] = useState(false);
  const [sending, setSending] = useState<string | null>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    inputRef.current?.focus();
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    if (query.length < SEARCH_MIN_CHARS) {
      setResults([]);
      setSearched(false);
      setSearching(false);
      return undefined;
    }
    // A newer change cancels the pending search before it is sent.
    const timer = setTimeout(() => {
      setSearching(true);
      searchPlayers(account, query).then(
        (found) => {
          if (!live.current) return;
          setResults(found);
          setSearched(true);
          setSearching(false);
          onError("");
        },
        (e: unknown) => {
          if (!live.current) return;
          setSearching(false);
          onError(textOf(e, "Search failed."));
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [account, query, onError]);

  const add = async (player: SocialPlayer) => {
    setSending(player.userId);
    try {
      await sendFriendRequest(account, player.kelvoName);
      if (!live.current) return;
      notify("Friend request sent", `${player.kelvoName} will see your request in Kelvo.`, "success");
      setQuery("");
      setResults([]);
      await onSent();
    } catch (e: unknown) {
      onError(textOf(e, "Request could not be sent."));
    } finally {
      if (live.current) setSending(null);
    }
  };

  const friendIds = new Set((snapshot?.friends ?? []).map((f) => f.userId));
  const pendingIds = new Set((snapshot?.requests ?? []).map((r) => r.player.userId));

  return (
    <div className="social-section">
      <header>
        <h3>Add an Kelvo friend</h3>
        <p>Search for a player who has opened Kelvo at least once.</p>
      </header>
      <div className="social-player-search">
        <Icon name="search" size={12} aria-hidden="true" />
        <input
          ref={inputRef}
          aria-label="Kelvo name"
          placeholder="Kelvo name..."
          maxLength={SEARCH_MAX_CHARS}
          autoComplete="off"
          spellCheck={false}
          value={query}
          onChange={(e) => setQuery(cleanPlayerQuery(e.target.value))}
        />
        {searching ? <Icon name="spinner" size={12} className="social-search-spinner spin" aria-hidden="true" /> : null}
      </div>
      {query.length < SEARCH_MIN_CHARS ? <p className="social-search-hint">Enter at least two characters of their Kelvo name.</p> : null}
      {query.length >= SEARCH_MIN_CHARS && searched && !searching && results.length === 0 ? (
        <div className="social-list-empty">
          <strong>No Kelvo player found</strong>
          <span>Names appear after that player signs in and opens Kelvo Social once.</span>
        </div>
      ) : null}
      <ul className="social-search-results">
        {results.map((player) => {
          const label = friendIds.has(player.userId) ? "Friends" : pendingIds.has(player.userId) ? "Pending" : "Add friend";
          return (
            <li key={player.userId} aria-label={player.kelvoName}>
              <PlayerAvatar name={player.kelvoName} {...(player.avatarUrl ? { avatarUrl: player.avatarUrl } : {})} online={player.online} />
              <button type="button" className="social-friend-open" onClick={() => onProfile(player)}>
                <strong>{player.kelvoName}</strong>
                <span>{player.online ? "Online in Kelvo" : "Kelvo player"}</span>
              </button>
              <button
                type="button"
                className="social-primary-button"
                disabled={label !== "Add friend" || sending === player.userId}
                onClick={() => void add(player)}
              >
                {label}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
