// Sprocket's pages.
import "./sprocket.css";

export { SprocketHomePage } from "./SprocketHomePage";
export { SprocketBlueprintsPage } from "./SprocketBlueprintsPage";
export { SprocketWorkbenchPage } from "./SprocketWorkbenchPage";
export { SprocketRecoveryVaultPage } from "./SprocketRecoveryVaultPage";
