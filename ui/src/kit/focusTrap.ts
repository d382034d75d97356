// Keeps keyboard focus inside a modal dialog: Tab from its last control goes
// to its first, Shift+Tab from its first (or from the dialog itself) to its
// last, and a Tab pressed while focus is outside the dialog brings it in.
// Only the dialog opened last holds focus, so a dialog opened from another
// hands it back when it goes.

const TABBABLE = [
  "a[href]",
  "button:not([disabled])",
  'input:not([disabled]):not([type="hidden"])',
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[tabindex]",
  '[contenteditable="true"]',
].join(",");

/** The elements of `root` that Tab reaches, in document order. */
export function tabbableIn(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(
    (el) => el.tabIndex >= 0 && el.closest("[hidden], [inert], [aria-hidden='true']") === null,
  );
}

const holders: HTMLElement[] = [];

/** Holds focus inside `node` until the returned function is called. */
export function holdFocusIn(node: HTMLElement): () => void {
  holders.push(node);
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== "Tab" || event.defaultPrevented || holders[holders.length - 1] !== node) return;
    const items = tabbableIn(node);
    const active = document.activeElement;
    const inside = active instanceof Node && node.contains(active);
    if (items.length === 0) {
      event.preventDefault();
      node.focus();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    if (event.shiftKey) {
      if (!inside || active === first || active === node) {
        event.preventDefault();
        last.focus();
      }
    } else if (!inside || active === last) {
      event.preventDefault();
      first.focus();
    }
  };
  document.addEventListener("keydown", onKey, true);
  return () => {
    document.removeEventListener("keydown", onKey, true);
    const at = holders.lastIndexOf(node);
    if (at >= 0) holders.splice(at, 1);
  };
}
