// @vitest-environment jsdom
// Focus when a dialog leaves: handed back to where it was, unless it has
// moved on meanwhile (the dialog leaves after its exit animation, and a menu
// opened in that time must keep its focus).
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { Dialog } from "./Dialog";

afterEach(cleanup);

function setup() {
  document.body.innerHTML = "";
  const opener = document.createElement("button");
  opener.textContent = "opener";
  const elsewhere = document.createElement("button");
  elsewhere.textContent = "elsewhere";
  document.body.append(opener, elsewhere);
  opener.focus();
  const view = render(
    <Dialog onClose={() => undefined}>{(id) => <h2 id={id}>Dialog</h2>}</Dialog>,
  );
  return { opener, elsewhere, view };
}

describe("Dialog focus", () => {
  it("returns focus to the element that had it", () => {
    const { opener, view } = setup();
    expect(document.activeElement).not.toBe(opener);
    view.unmount();
    expect(document.activeElement).toBe(opener);
  });

  it("leaves focus where it moved while the dialog was leaving", () => {
    const { elsewhere, view } = setup();
    elsewhere.focus();
    view.unmount();
    expect(document.activeElement).toBe(elsewhere);
  });
});

describe("Dialog keeps Tab inside", () => {
  function open() {
    document.body.innerHTML = "";
    const behind = document.createElement("button");
    behind.textContent = "behind";
    document.body.append(behind);
    behind.focus();
    render(
      <Dialog onClose={() => undefined}>
        {(id) => (
          <>
            <h2 id={id}>Dialog</h2>
            <input aria-label="name" />
            <button type="button" disabled>
              off
            </button>
            <button type="button">Save</button>
          </>
        )}
      </Dialog>,
    );
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
    const close = dialog.querySelector<HTMLElement>(".modal-close")!;
    const save = Array.from(dialog.querySelectorAll("button")).find((b) => b.textContent === "Save")!;
    return { behind, dialog, close, save };
  }
  const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey });

  it("wraps from the last control to the first and back, and from the dialog itself to the last", () => {
    const { dialog, close, save } = open();
    expect(document.activeElement).toBe(dialog);
    tab(true);
    expect(document.activeElement).toBe(save);
    tab();
    expect(document.activeElement).toBe(close);
    tab(true);
    expect(document.activeElement).toBe(save);
  });

  it("brings focus back in from the page behind", () => {
    const { behind, close, save } = open();
    behind.focus();
    tab();
    expect(document.activeElement).toBe(close);
    behind.focus();
    tab(true);
    expect(document.activeElement).toBe(save);
  });

  it("lets only the dialog opened last hold focus, and the first holds it again once that one goes", () => {
    const { close } = open();
    const second = render(
      <Dialog onClose={() => undefined}>
        {(id) => (
          <>
            <h2 id={id}>Second</h2>
            <button type="button">Inner</button>
          </>
        )}
      </Dialog>,
    );
    const dialogs = document.querySelectorAll<HTMLElement>('[role="dialog"]');
    const inner = Array.from(dialogs[1]!.querySelectorAll("button")).find((b) => b.textContent === "Inner")!;
    inner.focus();
    tab();
    expect(dialogs[1]!.contains(document.activeElement)).toBe(true);
    second.unmount();
    close.focus();
    tab(true);
    expect(dialogs[0]!.contains(document.activeElement)).toBe(true);
  });
});
