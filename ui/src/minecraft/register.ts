// Minecraft in the game registry: its home, My Modpacks and Mods pages, the layers
// its launches and the in-game client bridge keep for the window's life, its
// store slices (the Microsoft account first, then the home profile) and the
// Kelvo Client group of the settings page.

import { registerGame } from "../games/registry";
import { setChatModpackSource } from "../social/chat/modpackSource";
import { microsoftAccountSlice } from "./account/accountSlice";
import { KelvoClientSettingsGroup } from "./clientBridge/KelvoClientSettingsGroup";
import { provideClientSocialOperations } from "./clientBridge/socialOperations";
import { SOCIAL_PAGES_OPERATIONS } from "./clientBridge/socialPagesOperations";
import { ContentBrowserPage, homeProfileSlice, MinecraftHomePage, MinecraftWindowLayers, MyModpacksPage } from "./index";
import { CHAT_MODPACK_SOURCE } from "./transfer/chatModpacks";

registerGame({
  game: "minecraft",
  pages: { home: MinecraftHomePage, modpacks: MyModpacksPage, mods: ContentBrowserPage },
  layers: [MinecraftWindowLayers],
  slices: [microsoftAccountSlice, homeProfileSlice],
  settingsGroups: [KelvoClientSettingsGroup],
});

// The chat's modpack picker and one-press install use this library.
setChatModpackSource(CHAT_MODPACK_SOURCE);

// The client mod's friend and chat actions run the social pages' operations.
provideClientSocialOperations(SOCIAL_PAGES_OPERATIONS);
