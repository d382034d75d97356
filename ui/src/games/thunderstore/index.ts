// The Thunderstore games' pages, one set for the four games.
import "./thunderstore.css";

export { THUNDERSTORE_GAMES, type ThunderstoreGameInfo, type ThunderstoreGameKey } from "./gameTable";
export { ThunderstoreHomePage } from "./ThunderstoreHomePage";
export { ThunderstoreModsPage } from "./ThunderstoreModsPage";
export { ThunderstoreModpacksPage } from "./ThunderstoreModpacksPage";
