// The Minecraft pages' hold on the shared library and the security block
// list. A page keeps its own copy of the library: it loads it on mount,
// writes it back whenever it changes, and reloads it on every change
// announcement, so entries added by other pages appear at once. Transient
// statuses ("updating", "running") live only in that copy.

import { type Dispatch, type SetStateAction, useEffect, useState } from "react";

import { localStorageArea, readStoredText, type StorageArea, writeStoredText } from "../../foundation/storage";
import { createStore, type ReadableStore, type Store, useStore } from "../../foundation/store";
import {
  type LibraryInstance,
  modpackLibrary,
  parseBlockedList,
  SECURITY_BLOCKED_KEY,
} from "./library";

function isTransient(e: LibraryInstance): boolean {
  return e.status === "running" || e.status === "updating";
}

/** The stored list with the page's transient statuses laid over it. */
export function keepTransient(stored: readonly LibraryInstance[], copy: readonly LibraryInstance[]): LibraryInstance[] {
  const transient = new Map(copy.filter(isTransient).map((e) => [e.id, e.status]));
  return stored.map((e) => {
    const status = transient.get(e.id);
    return status ? { ...e, status } : e;
  });
}

/** The page's copy of the library and its setter. */
export function useLibraryCopy(): [LibraryInstance[], Dispatch<SetStateAction<LibraryInstance[]>>] {
  const library = modpackLibrary();
  const [list, setList] = useState<LibraryInstance[]>(() => library.read());

  useEffect(
    () => library.subscribe(() => setList((copy) => keepTransient(library.read(), copy))),
    [library],
  );

  // The write normalises (so transient statuses are stored as "ready") and
  // is skipped when the text is unchanged, which also ends the echo of our
  // own announcement.
  useEffect(() => {
    library.write(list);
  }, [library, list]);

  return [list, setList];
}

// ------------------------------------------------------ security block list

/**
 * The block list: the window's small store of it, read once, written whole
 * on every change and shared by the window's screens.
 */
export class BlockedList implements ReadableStore<string[]> {
  private readonly state: Store<string[]>;

  constructor(private readonly storage: StorageArea | null) {
    this.state = createStore(parseBlockedList(readStoredText(SECURITY_BLOCKED_KEY, storage)));
  }

  readonly read = (): string[] => this.state.get();
  readonly get = this.read;

  has(id: string): boolean {
    return this.state.get().includes(id);
  }

  set(next: readonly string[]): void {
    const current = this.state.get();
    if (next.length === current.length && next.every((v, i) => v === current[i])) return;
    const list = [...next];
    // A refused write keeps the list for this window.
    writeStoredText(SECURITY_BLOCKED_KEY, JSON.stringify(list), this.storage);
    this.state.set(list);
  }

  readonly subscribe = (listener: () => void): (() => void) => this.state.subscribe(listener);
}

let sharedBlocked: BlockedList | null = null;

export function blockedList(): BlockedList {
  sharedBlocked ??= new BlockedList(localStorageArea());
  return sharedBlocked;
}

/** For tests that change local storage between renders. */
export function resetBlockedListForTests(): void {
  sharedBlocked = null;
}

export function useBlockedIds(): string[] {
  return useStore(blockedList());
}
