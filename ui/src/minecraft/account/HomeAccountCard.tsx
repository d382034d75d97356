// The account card of the Minecraft home page: the skin preview, the name,
// and the way to sign in, manage, add or sign out the Microsoft account.

import "./account.css";

import { useAppMembers } from "../../shell/AppStore";
import { PixelIcon } from "../../kit/icons";
import { PLUS_ICON } from "./accountIcons";
import { SkinPreview } from "./SkinPreview";

export function HomeAccountCard() {
  const { account, loggedIn, authBusy, beginMicrosoftLogin, signOut, openModal } = useAppMembers(
    "account",
    "loggedIn",
    "authBusy",
    "beginMicrosoftLogin",
    "signOut",
    "openModal",
  );
  const mainLabel = authBusy ? "Signing in..." : loggedIn ? "Manage Account" : "Sign In";
  return (
    <section
      className={`home-account-card kelvo-raised ${loggedIn ? "is-logged-in" : "is-logged-out"}`}
      aria-label="Microsoft account"
    >
      <SkinPreview className="home-account-skin" skinPath={account?.skinPath} grey={!loggedIn} />
      <div className="home-account-body">
        {!loggedIn ? <span className="chip home-account-chip">MICROSOFT ACCOUNT</span> : null}
        <strong className="home-account-name">{account ? account.username : "Not signed in"}</strong>
        <div className="home-account-actions">
          <button
            type="button"
            className="kelvo-button is-confirm home-account-main"
            disabled={authBusy}
            onClick={() => {
              if (loggedIn) openModal("manage-account");
              else void beginMicrosoftLogin();
            }}
          >
            {mainLabel}
          </button>
          <button
            type="button"
            className="kelvo-button home-account-add"
            aria-label="Add account"
            title="Add account"
            disabled={authBusy}
            onClick={() => {
              if (loggedIn) openModal("add-account");
              else void beginMicrosoftLogin();
            }}
          >
            <PixelIcon grid={PLUS_ICON} size={12} />
          </button>
        </div>
        {loggedIn ? (
          <button type="button" className="home-account-logout" onClick={() => void signOut()}>
            Log out...
          </button>
        ) : null}
      </div>
    </section>
  );
}
