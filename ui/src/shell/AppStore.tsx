// The one application store of the window. It holds the active game and
// page, the open modal, toasts, stored notifications and the download list,
// and runs the download listener and watcher for the window's life.
//
// The state is split into small stores (navigation, toasts, notifications,
// downloads, the slices' members) and the actions are made once, so the
// context value never changes: a screen reads what it needs with a selector
// (`useAppStore(s => s.page)`, `useAppMembers("notify", "openModal")`,
// `useDownloads(summarizeDownloads)`, `useToasts()`) and re-renders only when
// that part changes. `useAppStore()` without a selector reads the whole store
// and re-renders on every change.
//
// Screens that own more of the store (accounts, the home profile) add their
// members as slices: a hook that receives the store built so far and answers
// the members it adds or replaces, with the `AppStore` interface widened by
// declaration merging in the slice's own module:
//
//   declare module "../../shell/AppStore" { interface AppStore { signOut: () => void } }
//   export const accountSlice: StoreSlice = (store) => { ...hooks...; return { signOut } };
//
// The root passes the slices once, in a fixed order, for the window's life.
// The slices run in the provider; the provider renders again only when a
// slice's own state changes, and what a slice receives is the store's
// actions with the state as of that render.

import { createContext, type ReactNode, useContext, useEffect, useLayoutEffect, useRef, useState } from "react";

import { readStoredText, writeStoredText } from "../foundation/storage";
import { combineStores, createStore, type ReadableStore, shallowEqual, type Store, useStore } from "../foundation/store";
import { createDownloadStore, type DownloadStore, followDownloadProgress } from "./downloads";
import {
  type DownloadEntry,
  type DownloadStatus,
  type LauncherNotification,
  type ModalId,
  type NotificationInput,
  type SocialTarget,
  type Toast,
  type Tone,
  watchDownloadStatuses,
} from "./feedback";
import {
  ACTIVE_GAME_STORAGE_KEY,
  type GameKey,
  type PageId,
  REFUSED_GAMES,
  parseStoredActiveGame,
} from "./games";
import { createNotificationStore, type NotificationStore } from "./notifications";
import { createToastStore, type ToastStore } from "./toasts";

/** The members the store itself provides. */
export interface CoreAppStore {
  activeGame: GameKey;
  setActiveGame: (game: GameKey) => void;
  /**
   * For the end-to-end hooks only: shows `game`'s pages even when the
   * library refuses it as the active game, without storing it.
   */
  showGameForTesting: (game: GameKey) => void;
  page: PageId;
  setPage: (page: PageId) => void;

  modal: ModalId | null;
  openModal: (id: ModalId) => void;
  closeModal: () => void;
  socialTarget: SocialTarget;
  openSocials: (tab?: string, friendshipId?: string) => void;

  toasts: Toast[];
  notify: (title: string, message: string, tone?: Tone) => number;
  dismissToast: (id: number) => void;

  notifications: LauncherNotification[];
  pushNotification: (notification: NotificationInput) => void;
  markNotificationRead: (id: string) => void;
  markAllNotificationsRead: () => void;
  dismissNotification: (id: string) => void;
  clearNotifications: () => void;

  downloads: DownloadEntry[];
  setDownloads: (update: (list: DownloadEntry[]) => DownloadEntry[]) => void;
}

/**
 * The whole store: the core members and, by declaration merging, those of
 * the slices (which the core itself does not provide).
 */
export interface AppStore extends CoreAppStore {}

/** A hook adding members to the store; called on every render of the provider. */
export type StoreSlice = (store: AppStore) => Partial<AppStore>;

interface Navigation {
  activeGame: GameKey;
  page: PageId;
  modal: ModalId | null;
  socialTarget: SocialTarget;
}

type CoreActions = Omit<CoreAppStore, keyof Navigation | "toasts" | "notifications" | "downloads">;

/** What the provider shares: made once, so the context value never changes. */
interface AppStoreHandle {
  app: ReadableStore<AppStore>;
  downloads: DownloadStore;
  toasts: ToastStore;
  notifications: NotificationStore;
  slices: Store<Partial<AppStore>>;
  core: ReadableStore<CoreAppStore>;
}

const AppStoreContext = createContext<AppStoreHandle | null>(null);

function createAppStoreHandle(): AppStoreHandle {
  const navigation = createStore<Navigation>({
    activeGame: parseStoredActiveGame(readStoredText(ACTIVE_GAME_STORAGE_KEY)),
    page: "home",
    modal: null,
    socialTarget: { tab: "friends" },
  });
  const toasts = createToastStore();
  const notifications = createNotificationStore();
  const downloads = createDownloadStore();
  const slices = createStore<Partial<AppStore>>({});
  const navigate = (patch: Partial<Navigation>) => navigation.update((n) => ({ ...n, ...patch }));

  const actions: CoreActions = {
    setActiveGame: (game) => {
      if (REFUSED_GAMES.has(game)) return;
      writeStoredText(ACTIVE_GAME_STORAGE_KEY, game);
      // Choosing the active game again still returns to its home page.
      navigate({ activeGame: game, page: "home" });
    },
    showGameForTesting: (game) => navigate({ activeGame: game, page: "home" }),
    setPage: (page) => navigate({ page }),
    openModal: (id) => navigate({ modal: id }),
    closeModal: () => navigate({ modal: null }),
    openSocials: (tab = "friends", friendshipId) =>
      navigate({ socialTarget: friendshipId === undefined ? { tab } : { tab, friendshipId }, modal: "socials" }),
    notify: (title, message, tone) => toasts.notify(title, message, tone),
    dismissToast: (id) => toasts.dismiss(id),
    pushNotification: (input) => notifications.push(input),
    markNotificationRead: (id) => notifications.markRead(id),
    markAllNotificationsRead: () => notifications.markAllRead(),
    dismissNotification: (id) => notifications.dismiss(id),
    clearNotifications: () => notifications.clear(),
    setDownloads: (update) => downloads.update(update),
  };

  const core = combineStores(
    [navigation, toasts, notifications, downloads] as const,
    (nav, toastList, notificationList, downloadList): CoreAppStore => ({
      ...actions,
      ...nav,
      toasts: toastList,
      notifications: notificationList,
      downloads: downloadList,
    }),
  );
  // The slices' members come last: a slice may wrap a core action.
  const app = combineStores([core, slices] as const, (base, members) => ({ ...base, ...members }) as AppStore);
  return { app, core, downloads, toasts, notifications, slices };
}

/**
 * The download watcher: an entry's change to complete or failed becomes one
 * lasting notification. It reads the list like any screen, so it sees the
 * statuses of each rendered list.
 */
function DownloadWatcher({ handle }: { handle: AppStoreHandle }) {
  const downloads = useStore(handle.downloads);
  const seenStatuses = useRef(new Map<string, DownloadStatus>());
  useEffect(() => {
    const step = watchDownloadStatuses(seenStatuses.current, downloads);
    seenStatuses.current = step.next;
    for (const n of step.notifications) handle.notifications.push(n);
  }, [downloads, handle]);
  return null;
}

const NO_SLICES: readonly StoreSlice[] = [];

/** Wraps the whole UI once; every screen reads it through `useAppStore` and its selector hooks. */
export function AppStoreProvider({ children, slices = NO_SLICES }: { children: ReactNode; slices?: readonly StoreSlice[] }) {
  const [handle] = useState(createAppStoreHandle);

  // The download list follows "download-progress" for the window's life,
  // and the toasts' timers end with the store.
  useEffect(() => followDownloadProgress(handle.downloads), [handle]);
  useEffect(() => () => handle.toasts.dispose(), [handle]);

  // The slice list never changes while the window lives, so the hooks inside
  // the slices run in the same order on every render.
  const [fixedSlices] = useState(slices);
  let value = handle.core.get() as AppStore;
  let members: Partial<AppStore> = {};
  for (const slice of fixedSlices) {
    const added = slice(value);
    members = { ...members, ...added };
    value = { ...value, ...added };
  }
  // The first render's members are in place before any screen reads them;
  // later ones are published once the provider rendered.
  const [firstMembers] = useState(() => {
    handle.slices.set(members);
    return members;
  });
  useLayoutEffect(() => {
    if (members === firstMembers) return;
    if (!shallowEqual(members, handle.slices.get())) handle.slices.set(members);
  });

  return (
    <AppStoreContext.Provider value={handle}>
      {children}
      <DownloadWatcher handle={handle} />
    </AppStoreContext.Provider>
  );
}

function useHandle(): AppStoreHandle {
  const handle = useContext(AppStoreContext);
  if (handle === null) throw new Error("useAppStore must be used inside AppStoreProvider");
  return handle;
}

/**
 * The store; a screen rendered outside the provider fails loudly. Without a
 * selector it is the whole store and the screen re-renders on every change;
 * with one, only when the selected value changes (`isEqual`, `Object.is` by
 * default).
 */
export function useAppStore(): AppStore;
export function useAppStore<S>(selector: (store: AppStore) => S, isEqual?: (a: S, b: S) => boolean): S;
export function useAppStore<S>(selector?: (store: AppStore) => S, isEqual?: (a: S, b: S) => boolean): S | AppStore {
  const handle = useHandle();
  return useStore(handle.app, selector ?? ((store: AppStore) => store as unknown as S), isEqual);
}

/** The named members of the store; the screen re-renders only when one of them changes. */
export function useAppMembers<K extends keyof AppStore>(...keys: K[]): Pick<AppStore, K> {
  const handle = useHandle();
  return useStore(
    handle.app,
    (store) => {
      const out = {} as Pick<AppStore, K>;
      for (const key of keys) out[key] = store[key];
      return out;
    },
    shallowEqual,
  );
}

/** The download list (or a selection of it); re-renders only when the selection changes. */
export function useDownloads(): DownloadEntry[];
export function useDownloads<S>(selector: (list: DownloadEntry[]) => S, isEqual?: (a: S, b: S) => boolean): S;
export function useDownloads<S>(selector?: (list: DownloadEntry[]) => S, isEqual?: (a: S, b: S) => boolean): S | DownloadEntry[] {
  const handle = useHandle();
  return useStore(handle.downloads, selector ?? ((list: DownloadEntry[]) => list as unknown as S), isEqual);
}

/** The toasts shown now. */
export function useToasts(): Toast[] {
  return useStore(useHandle().toasts);
}

/** The stored notifications. */
export function useNotifications(): LauncherNotification[] {
  return useStore(useHandle().notifications);
}
