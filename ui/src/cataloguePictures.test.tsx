// @vitest-environment jsdom
// Catalogue pictures that cannot be shown: without an address, or once the
// picture failed to load, every catalogue draws the kit's placeholder in its
// place (never an <img> left broken), and a later address is tried afresh.
import { cleanup, fireEvent, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { ProjectPicture } from "./minecraft/browse/ProjectPicture";
import { PackageIcon } from "./games/thunderstore/ThunderstoreModsPage";
import { Picture } from "./kit/Picture";

afterEach(cleanup);

const URL_A = "https://cdn.modrinth.com/data/AANobbMI/icon.png";
const URL_B = "https://cdn.modrinth.com/data/P7dR8mSH/icon.png";

const pictures: [string, (url: string | null) => ReactElement][] = [
  ["the kit's picture", (url) => <Picture url={url} className="probe" />],
  ["the Modrinth and CurseForge catalogue", (url) => <ProjectPicture url={url} className="cb-row-icon" />],
  ["the Thunderstore catalogue", (url) => <PackageIcon url={url} />],
];

describe.each(pictures)("%s", (_name, draw) => {
  it("draws the placeholder without an address", () => {
    const { container } = render(draw(null));
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".kit-picture-placeholder")).not.toBeNull();
  });

  it("swaps a picture that failed to load for the placeholder, and tries a new address again", () => {
    const { container, rerender } = render(draw(URL_A));
    const img = container.querySelector("img");
    expect(img?.getAttribute("src")).toBe(URL_A);
    expect(container.querySelector(".kit-picture-placeholder")).toBeNull();
    fireEvent.error(img!);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".kit-picture-placeholder")).not.toBeNull();
    rerender(draw(URL_B));
    expect(container.querySelector("img")?.getAttribute("src")).toBe(URL_B);
  });
});
