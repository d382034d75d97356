// The window's toasts as a small store of their own, with the timers that
// take each one away: read with `useToasts`, so a toast re-renders only the
// screens that show toasts.

import { createStore, type ReadableStore } from "../foundation/store";
import { addToast, makeToastId, removeToast, type Toast, TOAST_LIFETIME_MS, type Tone } from "./feedback";

export interface ToastStore extends ReadableStore<Toast[]> {
  /** Shows a toast; it leaves `TOAST_LIFETIME_MS` after it came, whatever follows it. Answers its id. */
  notify(title: string, message: string, tone?: Tone): number;
  /** Removes the toast at once; its timer then does nothing. */
  dismiss(id: number): void;
  /** Cancels every timer; for the owner of the store when it goes. */
  dispose(): void;
}

export function createToastStore(): ToastStore {
  const store = createStore<Toast[]>([]);
  const timers = new Map<number, ReturnType<typeof setTimeout>>();
  const dismiss = (id: number) => {
    const timer = timers.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(id);
    store.update((list) => removeToast(list, id));
  };
  return {
    get: store.get,
    subscribe: store.subscribe,
    notify(title, message, tone = "info") {
      let id = makeToastId();
      while (timers.has(id)) id += 1;
      store.update((list) => addToast(list, { id, title, message, tone }));
      timers.set(
        id,
        setTimeout(() => dismiss(id), TOAST_LIFETIME_MS),
      );
      return id;
    },
    dismiss,
    dispose() {
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    },
  };
}
