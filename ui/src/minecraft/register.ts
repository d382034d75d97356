// Minecraft in the game registry: its home, My Modpacks and Mods pages, the layers
// its launches keep for the window's life, and its store slices (the
// Microsoft account first, then the home profile).

import { registerGame } from "../games/registry";
import { microsoftAccountSlice } from "./account/accountSlice";
import { ContentBrowserPage, homeProfileSlice, MinecraftHomePage, MinecraftWindowLayers, MyModpacksPage } from "./index";

registerGame({
  game: "minecraft",
  pages: { home: MinecraftHomePage, modpacks: MyModpacksPage, mods: ContentBrowserPage },
  layers: [MinecraftWindowLayers],
  slices: [microsoftAccountSlice, homeProfileSlice],
});
