// The account's entry in the title bar: "Kelvo sign in" while signed out,
// else the Kelvo name (the own profile card, in edit mode) and the account
// settings. The
// full account menu of the title bar comes later; this keeps the dialogs
// reachable.

import "./account.css";

import { useAppMembers } from "../../shell/AppStore";
import { ownPlayer } from "../profile/profileSlice";

export function KelvoAccountEntry() {
  const { kelvoAccount, openModal, openProfileCard } = useAppMembers("kelvoAccount", "openModal", "openProfileCard");
  if (!kelvoAccount) {
    return (
      <div className="titlebar-area titlebar-kelvo-account" data-no-drag="true">
        <button type="button" className="titlebar-kelvo-button" title="Sign in to Kelvo" onClick={() => openModal("kelvo-auth")}>
          Kelvo sign in
        </button>
      </div>
    );
  }
  return (
    <div className="titlebar-area titlebar-kelvo-account" data-no-drag="true">
      <button
        type="button"
        className="titlebar-kelvo-button"
        title="Edit your Kelvo profile"
        aria-label={`Kelvo profile of ${kelvoAccount.username}`}
        onClick={() => openProfileCard({ player: ownPlayer(kelvoAccount), editing: true })}
      >
        {kelvoAccount.username}
      </button>
      <button
        type="button"
        className="titlebar-kelvo-button"
        title="Account settings"
        aria-label="Account settings"
        onClick={() => openModal("kelvo-account")}
      >
        ⚙
      </button>
    </div>
  );
}
