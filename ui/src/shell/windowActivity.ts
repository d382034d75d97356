// Whether anyone is watching the window move. `data-kelvo-window` on the
// root element is "active" while the window is shown and focused and was
// used in the last few seconds, "resting" while it is focused but the player
// is reading (no pointer, wheel or key input for that long, or a text field
// or a list has the focus), and "inactive" while it is hidden or another
// program has the focus. The style sheet holds the purely decorative motion
// (the news strip, the rail's glow, the selected button's sheen) unless the
// window is active, and the ambient field stops drawing: the window paints
// without a GPU, where every moving frame is a software paint, so a player
// reading a page costs next to nothing. Any pointer movement, press or wheel
// step outside a text field or list brings it all back at once. Each change
// is announced as the window event "kelvo:window-activity".

export type WindowActivity = "active" | "resting" | "inactive";

/** How long the window stays active without input: a reader's pause. */
export const REST_AFTER_MS = 4_000;
export const ACTIVITY_EVENT = "kelvo:window-activity";

/** Whether the window is shown and has the focus. */
export function windowIsShown(doc: Document = document): boolean {
  return doc.visibilityState !== "hidden" && (doc.hasFocus?.() ?? true);
}

/** Whether the focus is in a text field or a list, where the player reads or types. */
export function focusIsReading(doc: Document = document): boolean {
  const el = doc.activeElement;
  if (!el || el === doc.body || el === doc.documentElement) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) return !["button", "checkbox", "color", "file", "image", "radio", "range", "reset", "submit"].includes(el.type);
  if ((el as HTMLElement).isContentEditable) return true;
  // A list itself, or an option of a selection list; a button that merely
  // sits in a list (the rail, a card row) is not reading.
  if (el.matches('[role="listbox"], [role="list"], [role="grid"], [role="tree"], ul, ol')) return true;
  return el.closest('[role="listbox"], [role="grid"], [role="tree"]') !== null;
}

/** The window's activity as last recorded ("active" before tracking starts). */
export function windowActivity(doc: Document = document): WindowActivity {
  const value = doc.documentElement.dataset.kelvoWindow;
  return value === "resting" || value === "inactive" ? value : "active";
}

/** Keeps `data-kelvo-window` up to date; returns the function that stops it. */
export function trackWindowActivity(win: Window = window): () => void {
  const doc = win.document;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const set = (next: WindowActivity) => {
    if (doc.documentElement.dataset.kelvoWindow === next) return;
    doc.documentElement.dataset.kelvoWindow = next;
    win.dispatchEvent(new Event(ACTIVITY_EVENT));
  };
  const restLater = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      if (windowIsShown(doc)) set("resting");
    }, REST_AFTER_MS);
  };
  const update = () => {
    if (!windowIsShown(doc)) {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      set("inactive");
      return;
    }
    if (focusIsReading(doc)) {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      set("resting");
      return;
    }
    set("active");
    restLater();
  };
  // Input is frequent: only a change of state touches the document.
  const onInput = () => {
    if (doc.documentElement.dataset.kelvoWindow !== "active") update();
    else restLater();
  };
  // The focus moves after the event that moved it: look once it has.
  const onFocusMove = () => {
    queueMicrotask(update);
  };
  update();
  const inputs = ["pointermove", "pointerdown", "wheel", "keydown"] as const;
  win.addEventListener("focus", update);
  win.addEventListener("blur", update);
  doc.addEventListener("visibilitychange", update);
  doc.addEventListener("focusin", onFocusMove);
  doc.addEventListener("focusout", onFocusMove);
  for (const name of inputs) win.addEventListener(name, onInput, { passive: true, capture: true });
  return () => {
    if (timer !== undefined) clearTimeout(timer);
    win.removeEventListener("focus", update);
    win.removeEventListener("blur", update);
    doc.removeEventListener("visibilitychange", update);
    doc.removeEventListener("focusin", onFocusMove);
    doc.removeEventListener("focusout", onFocusMove);
    for (const name of inputs) win.removeEventListener(name, onInput, { capture: true });
  };
}
