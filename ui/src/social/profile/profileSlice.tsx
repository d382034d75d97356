// The profile's part of the application store: renaming and the picture of
// the signed-in account (`updateKelvoProfile`), and the one profile card of
// the window, opened by any social page with `openProfileCard`.

import { useCallback, useEffect, useMemo, useState } from "react";

import { useAppMembers, type AppStore, type StoreSlice } from "../../shell/AppStore";
import type { KelvoAccount, SocialPlayer } from "../client";
import { saveKelvoIdentity } from "./details";
import { ProfileCard } from "./ProfileCard";

export interface ProfileCardTarget {
  player: SocialPlayer;
  editing?: boolean;
  onMessage?: (player: SocialPlayer) => void;
}

export interface ProfileMembers {
  updateKelvoProfile: (name: string, picture?: File | null) => Promise<KelvoAccount>;
  profileCard: ProfileCardTarget | null;
  openProfileCard: (target: ProfileCardTarget) => void;
  closeProfileCard: () => void;
}

declare module "../../shell/AppStore" {
  interface AppStore extends ProfileMembers {}
}

/** The signed-in account as a player, for its own card. */
export function ownPlayer(account: KelvoAccount): SocialPlayer {
  const player: SocialPlayer = { userId: account.id, kelvoId: `kelvo:${account.id}`, kelvoName: account.username, lastSeen: "", online: true };
  if (account.avatarUrl) player.avatarUrl = account.avatarUrl;
  return player;
}

export function useProfileMembers(store: AppStore): ProfileMembers {
  const { kelvoAccount, runKelvoAccountTask, setKelvoAccount } = store;
  // The card belongs to the account it was opened under: it closes by
  // itself when another account (or none) signs in, and does not come back
  // when that account returns.
  const accountId = kelvoAccount?.id ?? null;
  const [opened, setOpened] = useState<{ target: ProfileCardTarget; accountId: string | null } | null>(null);
  useEffect(() => {
    setOpened((card) => (card && card.accountId !== accountId ? null : card));
  }, [accountId]);
  const target = opened && opened.accountId === accountId ? opened.target : null;
  const openProfileCard = useCallback((next: ProfileCardTarget) => setOpened({ target: next, accountId }), [accountId]);
  const updateKelvoProfile = useCallback(
    async (name: string, picture?: File | null) => {
      if (!kelvoAccount) throw new Error("Sign in to edit your profile.");
      const updated = await runKelvoAccountTask(() => saveKelvoIdentity(kelvoAccount, { name, picture: picture ?? null }));
      setKelvoAccount(updated);
      return updated;
    },
    [kelvoAccount, runKelvoAccountTask, setKelvoAccount],
  );
  return useMemo(
    () => ({
      updateKelvoProfile,
      profileCard: target,
      openProfileCard,
      closeProfileCard: () => setOpened(null),
    }),
    [updateKelvoProfile, target, openProfileCard],
  );
}

export const profileSlice: StoreSlice = (store: AppStore) => useProfileMembers(store);

/** The window's profile card, while one is open and an account is signed in. */
export function ProfileCardLayer() {
  const { profileCard, closeProfileCard, kelvoAccount, updateKelvoProfile, openProfileCard } = useAppMembers(
    "profileCard",
    "closeProfileCard",
    "kelvoAccount",
    "updateKelvoProfile",
    "openProfileCard",
  );
  if (!profileCard || !kelvoAccount) return null;
  const props = {
    account: kelvoAccount,
    player: profileCard.player,
    close: closeProfileCard,
    saveIdentity: updateKelvoProfile,
    initialEditing: profileCard.editing ?? false,
    onSelectPlayer: (player: SocialPlayer) => openProfileCard({ player }),
    ...(profileCard.onMessage ? { onMessage: profileCard.onMessage } : {}),
  };
  return <ProfileCard key={`${kelvoAccount.id}:${profileCard.player.userId}`} {...props} />;
}
