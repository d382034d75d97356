// Bloons TD 6 in the game registry: its home, modpacks, community catalogue
// and mod safety pages, and the moderators' review on the settings page.

import { registerGame } from "../registry";
import { Btd6CommunityPage } from "./Btd6CommunityPage";
import { Btd6HomePage } from "./Btd6HomePage";
import { Btd6ModerationGate, Btd6ModerationSection } from "./Btd6ModerationSection";
import { Btd6ModSafetyPage } from "./Btd6ModSafetyPage";
import "./btd6.css";

const Btd6ModpacksPage = () => <Btd6CommunityPage mode="modpacks" />;
const Btd6CataloguePage = () => <Btd6CommunityPage mode="catalogue" />;

registerGame({
  game: "btd6",
  pages: { home: Btd6HomePage, modpacks: Btd6ModpacksPage, mods: Btd6CataloguePage, store: Btd6ModSafetyPage },
  settingsTabs: [
    {
      id: "btd6-moderation",
      label: "BTD6 Mods",
      detail: "Review & approval",
      icon: "mods",
      Gate: Btd6ModerationGate,
      Panel: Btd6ModerationSection,
    },
  ],
});
