// The title bar's profile area: a trigger with the Kelvo account's picture
// and name (the own profile card, in edit mode, or the sign-in dialog), and
// the "Account menu" beside it. The menu is one of the bar's panels, so
// opening it closes the others; the trigger closes them all.

import "./titlebar.css";

import { type KeyboardEvent, useEffect, useRef, useState } from "react";

import { Icon } from "../../kit/icons";
import { useAppMembers } from "../../shell/AppStore";
import { useTitleBarPanel } from "../../shell/titleBarPanels";
import type { KelvoAccount } from "../client";
import { pictureAddress } from "../profile/PlayerAvatar";
import { ownPlayer } from "../profile/profileSlice";

export const PROFILE_LABEL = "Customize your Kelvo profile";
export const SIGN_IN_LABEL = "Sign in to Kelvo";

/** The trigger's face: the picture (only from the backend's storage) or a person, and the name. */
function ProfileFace({ account, loading }: { account: KelvoAccount | null; loading: boolean }) {
  const src = account ? pictureAddress(account.avatarUrl) : null;
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [src]);
  const name = account ? account.username : loading ? "Checking session" : "Sign in";
  return (
    <>
      <span className="profile-menu-avatar" aria-hidden="true">
        {src && !failed ? <img src={src} alt="" onError={() => setFailed(true)} /> : <Icon name="person" size={14} />}
      </span>
      <span className="profile-menu-name">{name}</span>
    </>
  );
}

export function ProfileMenu() {
  const { kelvoAccount, kelvoAuthBusy, openModal, openProfileCard, profileCard, signOutKelvo } = useAppMembers(
    "kelvoAccount",
    "kelvoAuthBusy",
    "openModal",
    "openProfileCard",
    "profileCard",
    "signOutKelvo",
  );
  const { open, toggle, closeAll } = useTitleBarPanel();
  const isOpen = open === "profile";
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  // Set while the card this trigger opened is up: its closing hands the
  // focus back to the trigger.
  const cardFromHere = useRef(false);

  useEffect(() => {
    if (profileCard !== null || !cardFromHere.current) return;
    cardFromHere.current = false;
    triggerRef.current?.focus();
  }, [profileCard]);

  // The menu takes the focus when it opens; when it closes with the focus
  // inside it (Escape, a press elsewhere on the bar), the toggle gets it back
  // unless a dialog the entry opened took it.
  const toggleRef = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(false);
  useEffect(() => {
    if (isOpen) menuRef.current?.querySelector<HTMLButtonElement>('[role="menuitem"]')?.focus();
    else if (wasOpen.current && (document.activeElement === null || document.activeElement === document.body)) toggleRef.current?.focus();
    wasOpen.current = isOpen;
  }, [isOpen]);

  const press = () => {
    closeAll();
    if (kelvoAccount) {
      cardFromHere.current = true;
      openProfileCard({ player: ownPlayer(kelvoAccount), editing: true });
    } else {
      openModal("kelvo-auth");
    }
  };

  const entry = (work: () => void) => () => {
    closeAll();
    work();
  };

  // Up and down move between the menu's entries.
  const onMenuKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
    const items = [...(menuRef.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];
    if (items.length === 0) return;
    event.preventDefault();
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const step = event.key === "ArrowDown" ? 1 : -1;
    items[(at + step + items.length) % items.length]?.focus();
  };

  const label = kelvoAccount ? PROFILE_LABEL : SIGN_IN_LABEL;
  const trigger = (copy: boolean) => (
    <button
      ref={copy ? undefined : triggerRef}
      type="button"
      className={`profile-menu-trigger${copy ? " is-copy" : ""}`}
      aria-label={label}
      title={label}
      role={copy ? "menuitem" : undefined}
      onClick={press}
    >
      <ProfileFace account={kelvoAccount} loading={kelvoAuthBusy} />
    </button>
  );

  return (
    <div className="titlebar-area titlebar-profile" data-no-drag="true">
      {trigger(false)}
      <button
        ref={toggleRef}
        type="button"
        className={`titlebar-icon-button profile-menu-toggle${isOpen ? " is-open" : ""}`}
        aria-label="Account menu"
        title="Account menu"
        aria-haspopup="menu"
        aria-expanded={isOpen}
        onClick={() => toggle("profile")}
      >
        <span aria-hidden="true">▾</span>
      </button>
      {isOpen ? (
        <div ref={menuRef} className="titlebar-panel profile-menu panel" role="menu" aria-label="Account menu" onKeyDown={onMenuKey}>
          {trigger(true)}
          <button
            type="button"
            role="menuitem"
            className="profile-menu-item"
            onClick={entry(() => openModal(kelvoAccount ? "kelvo-account" : "kelvo-auth"))}
          >
            <Icon name="settings" size={12} />
            Account settings
          </button>
          <button type="button" role="menuitem" className="profile-menu-item" onClick={entry(() => openModal("update-log"))}>
            <Icon name="info" size={12} />
            Update log
          </button>
          {kelvoAccount ? (
            <button type="button" role="menuitem" className="profile-menu-item is-danger" onClick={entry(() => void signOutKelvo())}>
              <Icon name="close" size={12} />
              Sign out
            </button>
          ) : (
            <button type="button" role="menuitem" className="profile-menu-item" onClick={entry(() => openModal("kelvo-auth"))}>
              <Icon name="person" size={12} />
              Sign in / Register
            </button>
          )}
        </div>
      ) : null}
    </div>
  );
}
