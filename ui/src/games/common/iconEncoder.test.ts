// @vitest-environment jsdom
// The modpack picture: which files are accepted, which part of a picture is
// kept, and that an engine without a WebP encoder never gets PNG bytes
// stored under a WebP type.
import { describe, expect, it } from "vitest";

import { checkIconFile, coverCrop, exportIcon, ICON_MAX_BYTES, ICON_REFUSED } from "./iconEncoder";

describe("modpack icon", () => {
  it.each([
    ["image/png", ICON_MAX_BYTES, true],
    ["image/jpeg", 10, true],
    ["image/webp", 10, true],
    ["image/png", ICON_MAX_BYTES + 1, false],
    ["image/gif", 10, false],
    ["", 10, false],
  ])("%s of %i bytes accepted: %s", (type, size, ok) => {
    if (ok) expect(() => checkIconFile({ type, size })).not.toThrow();
    else expect(() => checkIconFile({ type, size })).toThrow(ICON_REFUSED);
  });

  it("keeps the centre square of a wide or tall picture", () => {
    expect(coverCrop(1000, 500)).toMatchObject({ sx: 250, sy: 0, sw: 500, sh: 500 });
    expect(coverCrop(300, 900)).toMatchObject({ sx: 0, sy: 300, sw: 300, sh: 300 });
    expect(coverCrop(128, 128)).toMatchObject({ sx: 0, sy: 0, sw: 128, sh: 128 });
  });

  it("answers WebP where the engine encodes it, else PNG under its own type", () => {
    const canvas = (answers: Record<string, string>) =>
      ({ toDataURL: (type: string) => answers[type] ?? "data:image/png;base64,AAAA" }) as unknown as HTMLCanvasElement;
    expect(exportIcon(canvas({ "image/webp": "data:image/webp;base64,UklG" }))).toBe("data:image/webp;base64,UklG");
    expect(exportIcon(canvas({}))).toBe("data:image/png;base64,AAAA");
  });
});
