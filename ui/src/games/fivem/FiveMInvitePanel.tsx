// The invite panel of the FiveM pages: the signed-in player's friends, each
// with "Invite", which sends the server's invitation as a chat message to
// that friendship. The friend's chat shows it as a card with a join button.

import { AnimatePresence } from "motion/react";
import { useEffect, useRef, useState } from "react";

import { Dialog } from "../../kit/Dialog";
import { useAppMembers } from "../../shell/AppStore";
import { sendChatMessage } from "../../social/chat/chat";
import { type Friend, loadFriendsSnapshot } from "../../social/friends/friends";
import { errorText } from "./backend";
import { formatFiveMInvite, parseFiveMInvite } from "./address";

/** Why an invitation cannot go out: the friend would see it as plain text, without a join button. */
export const INVITE_NOT_JOINABLE = "This server has no name and address friends can join yet.";

export interface FiveMInviteTarget {
  name: string;
  address: string;
}

export function FiveMInvitePanel({ target, onClose }: { target: FiveMInviteTarget | null; onClose: () => void }) {
  return <AnimatePresence>{target ? <InvitePanel key="fivem-invite" target={target} onClose={onClose} /> : null}</AnimatePresence>;
}

function InvitePanel({ target, onClose }: { target: FiveMInviteTarget; onClose: () => void }) {
  const { kelvoAccount, openModal, notify } = useAppMembers("kelvoAccount", "openModal", "notify");
  const [friends, setFriends] = useState<Friend[] | null>(null);
  const [sending, setSending] = useState<ReadonlySet<string>>(new Set());
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Signed out: the account dialog takes over and the panel goes.
  useEffect(() => {
    if (kelvoAccount) return;
    openModal("kelvo-account");
    onClose();
  }, [kelvoAccount, openModal, onClose]);

  // The list belongs to the account, not to each new record of it (the
  // account record is replaced on every reload).
  const account = useRef(kelvoAccount);
  account.current = kelvoAccount;
  const accountId = kelvoAccount?.id ?? null;
  useEffect(() => {
    if (!account.current) return;
    let current = true;
    setFriends(null);
    loadFriendsSnapshot(account.current).then(
      (snapshot) => {
        if (current) setFriends(snapshot.friends);
      },
      (error: unknown) => {
        if (!current) return;
        setFriends([]);
        notify("Friends unavailable", errorText(error), "error");
      },
    );
    return () => {
      current = false;
    };
  }, [accountId, notify]);

  if (!kelvoAccount) return null;

  const invite = async (friend: Friend) => {
    setSending((s) => new Set(s).add(friend.friendshipId));
    try {
      const text = formatFiveMInvite(target.name.trim(), target.address.trim());
      if (parseFiveMInvite(text) === null) throw new Error(INVITE_NOT_JOINABLE);
      await sendChatMessage(kelvoAccount, friend.friendshipId, text);
      notify("Invite sent", friend.kelvoName, "success");
    } catch (error) {
      notify("Invite failed", errorText(error), "error");
    } finally {
      if (live.current)
        setSending((s) => {
          const next = new Set(s);
          next.delete(friend.friendshipId);
          return next;
        });
    }
  };

  return (
    <Dialog className="fm-invite" onClose={onClose} closeLabel="Close invite panel">
      {(headingId) => (
        <div className="fm-invite-body">
          <h2 id={headingId}>Invite friends</h2>
          <p className="fm-muted">
            {target.name.trim()} · <code>{target.address.trim()}</code>
          </p>
          {friends === null ? (
            <p className="fm-muted">Loading friends…</p>
          ) : friends.length === 0 ? (
            <p className="fm-empty">No friends found.</p>
          ) : (
            <ul className="fm-list" aria-label="Friends">
              {friends.map((friend) => (
                <li key={friend.friendshipId} className="fm-row" aria-label={friend.kelvoName}>
                  <strong className="fm-grow">{friend.kelvoName}</strong>
                  <button
                    type="button"
                    className="kelvo-button"
                    disabled={sending.has(friend.friendshipId)}
                    onClick={() => void invite(friend)}
                  >
                    Invite
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </Dialog>
  );
}
