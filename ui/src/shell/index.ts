// The shell's public face for the other screens of the window.
export {
  AppStoreProvider,
  useAppMembers,
  useAppStore,
  useDownloads,
  useNotifications,
  useToasts,
  type AppStore,
  type StoreSlice,
} from "./AppStore";
export { LauncherShell } from "./LauncherShell";
export { MODAL_CONTENT, type ModalContentProps } from "./ModalHost";
export { ROUTES, resolveRoute } from "./routes";
export * from "./feedback";
export * from "./games";
