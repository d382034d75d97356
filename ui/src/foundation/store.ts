// Small stores of window state: a value, its setter and its listeners. Screens
// read them through `useStore` with a selector, so a change re-renders only
// the screens whose selected part changed, and a store's owner (a provider,
// a module) can change it without rendering anything itself.

import { useRef, useSyncExternalStore } from "react";

export interface ReadableStore<T> {
  get(): T;
  /** The listener runs after every change; the answer unsubscribes it. */
  subscribe(listener: () => void): () => void;
}

export interface Store<T> extends ReadableStore<T> {
  /** Replaces the value; listeners run only when it is another value (`Object.is`). */
  set(next: T): void;
  /** Maps the current value to the next, like `set`. */
  update(change: (current: T) => T): void;
}

export function createStore<T>(initial: T): Store<T> {
  let current = initial;
  const listeners = new Set<() => void>();
  const set = (next: T) => {
    if (Object.is(next, current)) return;
    current = next;
    for (const listener of [...listeners]) listener();
  };
  return {
    get: () => current,
    set,
    update: (change) => set(change(current)),
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

/**
 * A read-only store made of others: `combine` runs again only when one of
 * the parts' values changed, so its answer keeps its identity otherwise.
 */
export function combineStores<P extends readonly unknown[], T>(
  parts: { readonly [K in keyof P]: ReadableStore<P[K]> },
  combine: (...values: P) => T,
): ReadableStore<T> {
  let seen: unknown[] | null = null;
  let value: T;
  return {
    get() {
      const values = parts.map((part) => part.get());
      if (seen === null || values.some((v, i) => !Object.is(v, (seen as unknown[])[i]))) {
        seen = values;
        value = combine(...(values as unknown as P));
      }
      return value;
    },
    subscribe(listener) {
      const stops = parts.map((part) => part.subscribe(listener));
      return () => {
        for (const stop of stops) stop();
      };
    },
  };
}

/** True when both are the same value, or objects with the same keys holding the same values. */
export function shallowEqual<T>(a: T, b: T): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every(
    (k) => Object.prototype.hasOwnProperty.call(b, k) && Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]),
  );
}

const identity = <T,>(value: T): T => value;

/**
 * The selected part of a store's value; the calling screen re-renders only
 * when the selection changes by `isEqual` (the previous selection is kept
 * while it compares equal, so selectors may build new objects).
 */
export function useStore<T>(store: ReadableStore<T>): T;
export function useStore<T, S>(store: ReadableStore<T>, selector: (value: T) => S, isEqual?: (a: S, b: S) => boolean): S;
export function useStore<T, S>(
  store: ReadableStore<T>,
  selector: (value: T) => S = identity as (value: T) => S,
  isEqual: (a: S, b: S) => boolean = Object.is,
): S {
  const cache = useRef<{ value: T; selector: (value: T) => S; selected: S } | null>(null);
  const read = (): S => {
    const value = store.get();
    const last = cache.current;
    if (last !== null && Object.is(last.value, value) && last.selector === selector) return last.selected;
    const selected = selector(value);
    const kept = last !== null && isEqual(last.selected, selected) ? last.selected : selected;
    cache.current = { value, selector, selected: kept };
    return kept;
  };
  return useSyncExternalStore(store.subscribe, read, read);
}
