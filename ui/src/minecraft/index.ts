// The Minecraft pages and what they hang into the window: the pages of
// the route table, the home profile's store slice, and the layers that live
// for the window's life.

import "./minecraft.css";

export { MinecraftHomePage } from "./home/MinecraftHomePage";
export { homeProfileSlice } from "./home/homeSlice";
export { MyModpacksPage } from "./library/MyModpacksPage";
export { ContentBrowserPage } from "./browse/ContentBrowserPage";
export { MinecraftWindowLayers } from "./launch/MinecraftWindowLayers";
