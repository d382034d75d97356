// FiveM's pages: home, servers (the modpacks and store routes) and mods.
import "./fivem.css";

export { FiveMHomePage } from "./FiveMHomePage";
export { FiveMModsPage } from "./FiveMModsPage";
export { FiveMServersPage } from "./FiveMServersPage";
