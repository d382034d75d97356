// The Microsoft account's part of the application store: its members, added
// as a store slice, and its two dialogs in the modal host.

import type { AppStore, StoreSlice } from "../../shell/AppStore";
import { MODAL_CONTENT } from "../../shell/ModalHost";
import { AddAccountDialog, ManageAccountDialog } from "./AccountDialogs";
import { type MicrosoftAccountMembers, useMicrosoftAccount } from "./useMicrosoftAccount";

declare module "../../shell/AppStore" {
  interface AppStore extends MicrosoftAccountMembers {}
}

/** The account members; pass it to `AppStoreProvider`'s slices once. */
export const microsoftAccountSlice: StoreSlice = (store: AppStore) => useMicrosoftAccount(store);

MODAL_CONTENT["add-account"] = AddAccountDialog;
MODAL_CONTENT["manage-account"] = ManageAccountDialog;
