// Dialogs and menus of a page are drawn in the window's frame, not inside the
// page: the page sits in a moving, scrolling transition frame, which would
// clip them and shift their fixed positions.

/** The frame element layers go into; the document body outside the frame. */
export function windowLayer(): Element {
  return document.querySelector(".launcher-shell") ?? document.body;
}
