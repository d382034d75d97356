// The Microsoft account screens: the store's account members, the two
// account dialogs, the home account card and the skin preview.

export { AddAccountDialog, ManageAccountDialog, MicrosoftSignIn } from "./AccountDialogs";
export { HomeAccountCard, HomeAccountCard as AccountCard } from "./HomeAccountCard";
export { microsoftAccountSlice } from "./accountSlice";
export { SkinPreview } from "./SkinPreview";
export type { SkinPreviewProps } from "./SkinPreview";
export { useMicrosoftAccount } from "./useMicrosoftAccount";
export type { AccountFeedback, MicrosoftAccountMembers } from "./useMicrosoftAccount";
export type { AuthStatus, AuthViewState, PublicAccount } from "./authState";
