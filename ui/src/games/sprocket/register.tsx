// Sprocket in the game registry: its home, blueprints, workbench and
// recovery-vault pages. The game library lists Sprocket as coming soon and
// the store refuses it as the active game, so these pages show only once the
// active game is "sprocket" (today only through the end-to-end hooks).

import { registerGame } from "../registry";
import { SprocketBlueprintsPage, SprocketHomePage, SprocketRecoveryVaultPage, SprocketWorkbenchPage } from "./index";

registerGame({
  game: "sprocket",
  pages: {
    home: SprocketHomePage,
    modpacks: SprocketBlueprintsPage,
    mods: SprocketWorkbenchPage,
    store: SprocketRecoveryVaultPage,
  },
});
