// `ModpackActionsMenu`: the right-click menu of a card or of the instance
// manager's title. It sits at the pointer, kept 8 px inside the window, takes
// focus on its first enabled item, cycles with the arrow keys, and closes on
// Escape, Tab, a press outside it or a resize, giving focus back.

import { type KeyboardEvent as ReactKeyboardEvent, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";

import { windowLayer } from "../../kit/windowLayer";

export interface MenuItem {
  label: string;
  onSelect: () => void;
  disabled?: boolean;
  danger?: boolean;
  /** A divider is drawn before this item. */
  divider?: boolean;
}

/** Where a menu opens: a point of the window, and the element focus returns to. */
export interface MenuAnchor {
  x: number;
  y: number;
  returnFocus: HTMLElement | null;
}

/** The shell draws its layout zoomed; fixed positions inside it are scaled by that factor. */
function zoomOf(element: Element | null): number {
  const shell = element?.closest(".launcher-shell");
  if (!shell) return 1;
  const z = Number.parseFloat(getComputedStyle(shell).zoom || "1");
  return Number.isFinite(z) && z > 0 ? z : 1;
}

export function ModpackActionsMenu({
  label,
  anchor,
  items,
  onClose,
}: {
  label: string;
  anchor: MenuAnchor;
  items: readonly MenuItem[];
  onClose: () => void;
}) {
  const menuRef = useRef<HTMLDivElement>(null);
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;

  useLayoutEffect(() => {
    const menu = menuRef.current;
    if (!menu) return;
    const zoom = zoomOf(menu);
    const rect = menu.getBoundingClientRect();
    const margin = 8;
    const left = Math.max(margin, Math.min(anchor.x, window.innerWidth - rect.width - margin));
    const top = Math.max(margin, Math.min(anchor.y, window.innerHeight - rect.height - margin));
    setPosition({ left: left / zoom, top: top / zoom });
  }, [anchor.x, anchor.y]);

  const enabledButtons = () =>
    Array.from(menuRef.current?.querySelectorAll<HTMLButtonElement>("button[role=menuitem]:not(:disabled)") ?? []);

  // The menu is hidden until it has been placed, and hidden items take no
  // focus: the first item is focused once the menu shows.
  const placed = position !== null;
  useEffect(() => {
    if (placed) enabledButtons()[0]?.focus();
  }, [placed]);

  useEffect(() => {
    const returnTo = anchor.returnFocus;
    const node = menuRef.current;
    const close = () => latestClose.current();
    const onPointer = (event: MouseEvent) => {
      if (menuRef.current && !menuRef.current.contains(event.target as Node)) close();
    };
    // Escape closes the menu wherever focus is, as it does for dialogs.
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    window.addEventListener("mousedown", onPointer, true);
    window.addEventListener("resize", close);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", onPointer, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("keydown", onKey);
      // A press elsewhere has already moved focus there; keep it.
      const active = document.activeElement;
      if (!active || active === document.body || (node?.contains(active) ?? false)) returnTo?.focus();
    };
  }, [anchor.returnFocus]);

  const onKeyDown = (event: ReactKeyboardEvent) => {
    const buttons = enabledButtons();
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const focus = (i: number) => buttons[(i + buttons.length) % buttons.length]?.focus();
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        focus(at + 1);
        break;
      case "ArrowUp":
        event.preventDefault();
        focus(at < 0 ? buttons.length - 1 : at - 1);
        break;
      case "Home":
        event.preventDefault();
        focus(0);
        break;
      case "End":
        event.preventDefault();
        focus(buttons.length - 1);
        break;
      case "Tab":
        event.preventDefault();
        event.stopPropagation();
        onClose();
        break;
      default:
        break;
    }
  };

  return createPortal(
    <div
      ref={menuRef}
      className="mc-menu kelvo-raised"
      role="menu"
      aria-label={label}
      style={position ? { left: position.left, top: position.top } : { left: 0, top: 0, visibility: "hidden" }}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => e.preventDefault()}
    >
      {items.map((item) => (
        <div key={item.label} className="mc-menu-slot">
          {item.divider ? <div className="mc-menu-divider" role="separator" /> : null}
          <button
            type="button"
            role="menuitem"
            className={`mc-menu-item${item.danger ? " is-danger" : ""}`}
            disabled={item.disabled}
            onClick={() => {
              onClose();
              item.onSelect();
            }}
          >
            {item.label}
          </button>
        </div>
      ))}
    </div>,
    windowLayer(),
  );
}
