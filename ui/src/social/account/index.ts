// The Kelvo account: sign-in by e-mail code, account settings, and the
// store members every social page reads the signed-in account from.
export { AccountSettingsDialog } from "./AccountSettingsDialog";
export { kelvoAccountSlice, type KelvoAccountMembers, useKelvoAccount } from "./accountSlice";
export * from "./kelvoLogin";
export { KelvoSignInForm, secondsUntil } from "./KelvoSignInForm";
