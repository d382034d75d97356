// The social pages in the window: the Kelvo account's store members and
// dialogs, and the layers that live for the window's life. Each part adds
// its own lines here.

import { registerFeature } from "../games/registry";
import { MODAL_CONTENT } from "../shell/ModalHost";
import { AccountSettingsDialog } from "./account/AccountSettingsDialog";
import { kelvoAccountSlice } from "./account/accountSlice";
import { KelvoSignInForm } from "./account/KelvoSignInForm";
import { MaintenanceGate } from "./maintenance/MaintenanceGate";
import { ProfileCardLayer, profileSlice } from "./profile/profileSlice";
import { SocialRetirementRunner } from "./retirement/SocialRetirementRunner";
import { FriendsHub } from "./friends/FriendsHub";
import { SocialNotificationWatcher } from "./notifications/SocialNotificationWatcher";
import { installLauncherPresence } from "./titlebar/presenceBackend";
import { ProfileMenu } from "./titlebar/ProfileMenu";

// social-a: account dialogs.
MODAL_CONTENT["kelvo-auth"] = KelvoSignInForm;
MODAL_CONTENT["kelvo-account"] = AccountSettingsDialog;
// social-b: the friends hub.
MODAL_CONTENT.socials = FriendsHub;

// titlebar: the title bar's launcher presence runs through this backend.
installLauncherPresence();

registerFeature({
  name: "social",
  // The account first: every later social slice and layer reads it.
  slices: [kelvoAccountSlice, profileSlice],
  // social-a: the clean-up of retired sharing, then the maintenance gate
  // (last, so it covers everything else).
  // social-b: the notification watcher.
  layers: [ProfileCardLayer, SocialRetirementRunner, SocialNotificationWatcher, MaintenanceGate],
  // titlebar: the profile area with the account menu.
  titleBar: [ProfileMenu],
});
