// Pixel icons of the account screens, on the shell's 12 × 12 grid.

import { GLYPHS } from "../ui/glyphs";

export const ACCOUNT_ICON: readonly string[] = [
  "............",
  "....####....",
  "...######...",
  "...######...",
  "...######...",
  "....####....",
  "............",
  "..########..",
  ".##########.",
  ".##########.",
  ".##########.",
  "............",
];

// The plus is the Minecraft pages' own glyph, so both screens draw one sign.
export const PLUS_ICON: readonly string[] = GLYPHS.plus;
