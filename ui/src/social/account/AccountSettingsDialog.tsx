// Modal "kelvo-account": the sign-in e-mail, the password change and the
// sign-out of this device.

import "./account.css";

import { type FormEvent, useEffect, useState } from "react";

import { useAppMembers } from "../../shell/AppStore";
import type { ModalContentProps } from "../../shell/ModalHost";

export function AccountSettingsDialog({ headingId }: ModalContentProps) {
  const { kelvoAccount, kelvoAuthBusy, kelvoAuthError, changeKelvoPassword, signOutKelvo, openModal } = useAppMembers(
    "kelvoAccount",
    "kelvoAuthBusy",
    "kelvoAuthError",
    "changeKelvoPassword",
    "signOutKelvo",
    "openModal",
  );
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const accountId = kelvoAccount?.id ?? null;

  // Cleared when the dialog opens and whenever the signed-in account changes.
  useEffect(() => {
    setCurrent("");
    setNext("");
    setConfirm("");
  }, [accountId]);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    setError(null);
    if (next !== confirm) {
      setError("The new passwords do not match.");
      return;
    }
    if (await changeKelvoPassword(current, next)) {
      setCurrent("");
      setNext("");
      setConfirm("");
    }
  };

  const head = (
    <div className="account-settings-heading">
      <p className="kelvo-email-auth-label">KELVO ACCOUNT</p>
      <h2 id={headingId}>Account settings</h2>
      <p>Your sign-in email and password.</p>
    </div>
  );

  if (!kelvoAccount) {
    return (
      <div className="account-settings-content">
        {head}
        <p>No Kelvo account is signed in on this device.</p>
        <button type="button" className="kelvo-button kelvo-email-auth-primary" onClick={() => openModal("kelvo-auth")}>
          Sign in
        </button>
      </div>
    );
  }

  const shownError = error ?? kelvoAuthError;
  return (
    <div className="account-settings-content">
      {head}
      {shownError ? (
        <p className="account-settings-error" role="alert">
          {shownError}
        </p>
      ) : null}
      <div className="kelvo-email-auth-field">
        <label>
          <span>Email</span>
          <input type="email" value={kelvoAccount.email} readOnly />
        </label>
        <small>Your sign-in email cannot be changed here.</small>
      </div>
      <form className="account-settings-section account-password-form" onSubmit={(e) => void save(e)}>
        <div className="account-settings-section-heading">
          <h3>Change password</h3>
          <p>Confirm your current password before choosing a new one.</p>
        </div>
        <div className="account-settings-fields account-password-fields">
          <label className="kelvo-email-auth-field">
            <span>Current password</span>
            <input type="password" required autoComplete="current-password" value={current} onChange={(e) => setCurrent(e.target.value)} />
          </label>
          <label className="kelvo-email-auth-field">
            <span>New password</span>
            <input type="password" required minLength={8} autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} />
          </label>
          <label className="kelvo-email-auth-field">
            <span>Confirm new password</span>
            <input
              type="password"
              required
              minLength={8}
              autoComplete="new-password"
              value={confirm}
              onChange={(e) => setConfirm(e.target.value)}
            />
          </label>
        </div>
        <button type="submit" className="kelvo-button" disabled={kelvoAuthBusy}>
          {kelvoAuthBusy ? "Saving..." : "Save"}
        </button>
      </form>
      <div className="account-settings-footer">
        <p>
          Signed in as <strong>{kelvoAccount.username}</strong>
          <span>{kelvoAccount.email}</span>
        </p>
        <button type="button" className="kelvo-button" disabled={kelvoAuthBusy} onClick={() => void signOutKelvo()}>
          Sign out
        </button>
      </div>
    </div>
  );
}
