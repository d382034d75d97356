// Pixel icons of the account screens, on the shell's 12 × 12 grid.

import { ICONS } from "../../kit/icons";
import { GLYPHS } from "../ui/glyphs";

// The person is the kit's own, so the title bar and these screens draw one figure.
export const ACCOUNT_ICON: readonly string[] = ICONS.person;

// The plus is the Minecraft pages' own glyph, so both screens draw one sign.
export const PLUS_ICON: readonly string[] = GLYPHS.plus;
