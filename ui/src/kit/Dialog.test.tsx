// @vitest-environment jsdom
// Focus when a dialog leaves: handed back to where it was, unless it has
// moved on meanwhile (the dialog leaves after its exit animation, and a menu
// opened in that time must keep its focus).
import { cleanup, render } from "@testing-library/react";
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
