// @vitest-environment jsdom
// Where focus goes when the actions menu closes: back to the card after
// Escape, but not away from the element a press outside the menu focused.
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { ModpackActionsMenu } from "./ModpackActionsMenu";

afterEach(cleanup);

function openMenu() {
  document.body.innerHTML = "";
  const card = document.createElement("button");
  card.textContent = "card";
  const other = document.createElement("button");
  other.textContent = "other";
  document.body.append(card, other);
  const view = render(
    <ModpackActionsMenu
      label="Actions for Test"
      anchor={{ x: 10, y: 10, returnFocus: card }}
      items={[{ label: "Open", onSelect: () => undefined }]}
      onClose={() => undefined}
    />,
  );
  return { card, other, view };
}

describe("ModpackActionsMenu focus", () => {
  it("takes focus on its first item and gives it back to the card", () => {
    const { card, view } = openMenu();
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "Open" }));
    view.unmount();
    expect(document.activeElement).toBe(card);
  });

  it("keeps focus where a press outside put it", () => {
    const { other, view } = openMenu();
    act(() => other.focus());
    view.unmount();
    expect(document.activeElement).toBe(other);
  });
});
