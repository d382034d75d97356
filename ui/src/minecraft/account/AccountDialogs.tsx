// The two dialogs of the Microsoft account: "add-account" runs a sign-in and
// follows its stages; "manage-account" shows the active account and signs it
// out or replaces it.

import "./account.css";

import { useAppMembers } from "../../shell/AppStore";
import { Icon, PixelIcon } from "../../kit/icons";
import type { ModalContentProps } from "../../shell/ModalHost";
import { isSessionExpired, stageLabel } from "./authState";
import { ACCOUNT_ICON } from "./accountIcons";

const IDLE_LINE = "Required for licensed Java play";

/** The Microsoft provider button: starts the sign-in and shows its stage. */
export function MicrosoftSignIn() {
  const { authBusy, authProgress, beginMicrosoftLogin } = useAppMembers("authBusy", "authProgress", "beginMicrosoftLogin");
  return (
    <button
      type="button"
      className="account-provider kelvo-button"
      disabled={authBusy}
      aria-busy={authBusy}
      onClick={() => void beginMicrosoftLogin()}
    >
      <span className="account-provider-mark" aria-hidden="true">
        M
      </span>
      <span className="account-provider-text">
        <strong className="account-provider-title">{authBusy ? "Waiting for Microsoft..." : "Microsoft account"}</strong>
        <span className="account-provider-stage" data-stage={authProgress ?? ""}>
          {authProgress ? stageLabel(authProgress) : IDLE_LINE}
        </span>
      </span>
    </button>
  );
}

function AuthErrorLine() {
  const { authError } = useAppMembers("authError");
  if (!authError) return null;
  return (
    <p className="account-dialog-error" role="alert" data-code={authError.code}>
      {authError.message}
    </p>
  );
}

function DialogHead({ headingId, heading, text }: { headingId: string; heading: string; text: string }) {
  return (
    <>
      <span className="account-dialog-icon">
        <PixelIcon grid={ACCOUNT_ICON} size={22} />
      </span>
      <h2 id={headingId} className="account-dialog-heading">
        {heading}
      </h2>
      <p className="account-dialog-text">{text}</p>
    </>
  );
}

/** Modal "add-account". */
export function AddAccountDialog({ headingId, close }: ModalContentProps) {
  return (
    <div className="account-dialog" data-dialog="add-account">
      <DialogHead
        headingId={headingId}
        heading="Add an account"
        text="Continue in your system browser. Kelvo never asks for or receives your Microsoft password."
      />
      <MicrosoftSignIn />
      <AuthErrorLine />
      <div className="account-dialog-actions">
        <button type="button" className="kelvo-button" onClick={close}>
          Cancel
        </button>
      </div>
    </div>
  );
}

/** Modal "manage-account". */
export function ManageAccountDialog({ headingId, close }: ModalContentProps) {
  const { account, loggedIn, authBusy, authState, beginMicrosoftLogin, signOut } = useAppMembers(
    "account",
    "loggedIn",
    "authBusy",
    "authState",
    "beginMicrosoftLogin",
    "signOut",
  );
  const expired = isSessionExpired(authState);
  return (
    <div className="account-dialog" data-dialog="manage-account">
      <DialogHead
        headingId={headingId}
        heading="Accounts"
        text={
          account
            ? "This Microsoft account is used for Minecraft services."
            : "Connect a Microsoft account that owns Minecraft Java Edition."
        }
      />
      {account ? (
        <div
          className={`account-row kelvo-sunken ${loggedIn ? "is-active" : "is-inactive"}`}
          data-account-id={account.id}
          aria-current={loggedIn ? "true" : undefined}
        >
          <span className="account-row-avatar" aria-hidden="true">
            {Array.from(account.username)[0] ?? "?"}
          </span>
          <span className="account-row-text">
            <strong className="account-row-name">{account.username}</strong>
            <span className="account-row-state">Microsoft · {expired ? "Session expired" : "Active"}</span>
          </span>
          {expired ? (
            <Icon name="warning" size={14} className="account-row-mark is-warning" />
          ) : (
            <Icon name="check" size={14} className="account-row-mark is-check" />
          )}
        </div>
      ) : (
        <MicrosoftSignIn />
      )}
      <AuthErrorLine />
      <button
        type="button"
        className="kelvo-button account-dialog-signin"
        disabled={authBusy}
        onClick={() => void beginMicrosoftLogin()}
      >
        {account ? "Sign in with another account" : "Sign in"}
      </button>
      <div className="account-dialog-actions">
        {account ? (
          <button type="button" className="kelvo-button is-danger" onClick={() => void signOut()}>
            Sign out
          </button>
        ) : null}
        <button type="button" className="kelvo-button is-confirm" onClick={close}>
          Done
        </button>
      </div>
    </div>
  );
}
