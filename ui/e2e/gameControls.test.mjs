// End to end: every control of the other games' pages is drawn as a control.
// The real launcher (headless mode) runs against the loopback Thunderstore
// fake, whose Steam root holds the four Thunderstore games (only Lethal
// Company's catalogue is published, so the others' catalogues fail) and,
// added here, Sprocket with one blueprint. The test walks the home,
// modpacks, manager and catalogue pages of Bloons TD 6, Sprocket, the four
// Thunderstore games and FiveM, with the create-modpack dialog open too, and
// finds no visible button whose face is transparent and has no border. Every
// address outside the launcher is refused (the package icons too, which then
// show the kit's placeholder). Screenshots go to
// test-results/controls/.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { CHROMIUM_ARGS, chromiumPath, openGameWindow, startFakeProgram, startHeadless } from "./launcher.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.join(here, "..", "test-results", "controls");
mkdirSync(shots, { recursive: true });

const TIGER = JSON.stringify({
  blueprints: [{ id: "B1", type: "Cannon", name: "8.8 cm KwK", caliber: 88, breechLength: 0.6 }],
  crew: [{ type: "CrewSeat", name: "Loader", baseEfficiency: 1.2, operatedBehaviours: ["B1"] }],
  engine: { cylinders: 8, idleRpm: 600 },
});

function put(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

let fakes;
let launcher;
let browser;

before(async () => {
  fakes = await startFakeProgram("kelvo_fake_thunderstore", "KELVO_FAKE_THUNDERSTORE", ["12"]);
  const apps = path.join(fakes.settings.KELVO_STEAM_ROOT, "steamapps");
  put(path.join(apps, "appmanifest_1674170.acf"), '"AppState"\n{\n  "appid" "1674170"\n  "installdir" "Sprocket"\n  "buildid" "14850130"\n}\n');
  put(path.join(apps, "common", "Sprocket", "Sprocket.exe"), "MZ stand-in");
  const data = path.join(apps, "compatdata", "1674170", "pfx", "drive_c", "users", "steamuser", "Documents", "My Games", "Sprocket");
  put(path.join(data, "Factions", "Germany", "Blueprints", "Vehicles", "Tiger.blueprint"), TIGER);
  launcher = await startHeadless({
    KELVO_TEST_CONNECT_TO: fakes.settings.KELVO_TEST_CONNECT_TO,
    KELVO_TEST_CA_FILE: fakes.settings.KELVO_TEST_CA_FILE,
    KELVO_STEAM_ROOT: fakes.settings.KELVO_STEAM_ROOT,
    KELVO_SCANNER_COMMAND: "/bin/true",
    KELVO_SCANNER_NAME: "ClamAV",
    KELVO_TEST_OPEN_LOG: path.join(fakes.settings.KELVO_STEAM_ROOT, "..", "opened.log"),
  });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: CHROMIUM_ARGS, headless: true });
});

after(async () => {
  await browser?.close();
  await launcher?.stop();
  await fakes?.stop();
});

/**
 * The visible buttons of the page and of any open dialog whose face is
 * transparent with no border: what reads as a label, not a control.
 */
function bareButtons(page) {
  return page.evaluate(() => {
    const roots = [...document.querySelectorAll(".page-viewport, .modal")];
    const bare = [];
    for (const root of roots) {
      for (const el of root.querySelectorAll('button, [role="button"], [role="tab"]')) {
        const box = el.getBoundingClientRect();
        const style = getComputedStyle(el);
        if (box.width === 0 || box.height === 0 || style.visibility === "hidden" || el.closest('[aria-hidden="true"]')) continue;
        const transparent = /rgba\(.*,\s*0\)$/.test(style.backgroundColor) || style.backgroundColor === "transparent";
        const noImage = style.backgroundImage === "none";
        const noBorder = ["Top", "Right", "Bottom", "Left"].every(
          (side) => style[`border${side}Style`] === "none" || parseFloat(style[`border${side}Width`]) === 0,
        );
        if (transparent && noImage && noBorder) bare.push((el.getAttribute("aria-label") || el.textContent || el.outerHTML).trim().slice(0, 60));
      }
    }
    return bare;
  });
}

async function check(page, where, found) {
  await page.waitForTimeout(250); // the page's and a dialog's grow-in
  const bare = await bareButtons(page);
  if (bare.length > 0) found.push(`${where}: ${bare.join(" | ")}`);
  await page.screenshot({ path: path.join(shots, `${where.replace(/[^a-z0-9]+/gi, "-")}.png`) });
}

const rail = (page, label) => page.locator(".launcher-rail").getByRole("button", { name: label, exact: true });
const pack = (id, name, extra) => ({ id, name, iconDataUrl: null, createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z", ...extra });

const THUNDERSTORE = [
  ["lethal-company", "Lethal Company", "Crew Modpacks"],
  ["repo", "R.E.P.O", "R.E.P.O Modpacks"],
  ["peak", "PEAK", "Expedition Modpacks"],
  ["content-warning", "Content Warning", "Crew Modpacks"],
];

/**
 * Runs `walk(page)` in a fresh window on `game`'s home (`home` drawn); the page
 * raised no error and nothing outside the launcher was asked for, beyond
 * the addresses `mayRefuse` accepts.
 */
async function inWindow(game, home, walk, mayRefuse = () => false) {
  const { context, page, errors, refused } = await openGameWindow(browser, launcher, game, home);
  try {
    await walk(page);
    assert.deepEqual(errors, []);
    assert.deepEqual(refused.filter((u) => !mayRefuse(u)), []);
  } finally {
    await context.close();
  }
}

const storePacks = async (page, key, list) => {
  await page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, JSON.stringify(list)]);
  await page.reload();
};

test("every button of the other games' pages has a face or a border", async () => {
  const found = [];
  for (const [slug, name, modpacksLabel] of THUNDERSTORE) {
    await inWindow(
      slug,
      ".ts-home",
      async (page) => {
        await storePacks(page, `kelvo-launcher.${slug}-modpacks.v1`, [pack("p1", "Night shift", { packageIds: ["Crew0-Lights0"] })]);
        await page.getByTestId("ts-detection").filter({ hasText: "Installed · Build 900" }).waitFor();
        await check(page, `${slug} home`, found);
        await rail(page, "Thunderstore Mods").click();
        await page.getByRole("status").filter({ hasText: "Loading Thunderstore catalog" }).waitFor({ state: "detached", timeout: 60_000 });
        if (slug === "lethal-company") {
          // The icon host is refused here: each icon gives way to the kit's placeholder, none is left broken.
          await page.locator(".ts-package-row").first().waitFor();
          await page.waitForFunction(() =>
            [...document.querySelectorAll(".ts-package-row")].every((r) => r.querySelector(".kit-picture-placeholder") && !r.querySelector("img")),
          );
        } else {
          // Only the catalogue failed: the game stays installed, and the side bar says what failed.
          const side = page.locator(".ts-mods aside");
          await side.getByText("Build 900").waitFor();
          await side.getByText("The Thunderstore catalog could not be loaded.").waitFor();
          assert.equal(await side.getByRole("button", { name: "Open Steam" }).count(), 0, name);
          await side.getByRole("button", { name: "Game home" }).waitFor();
        }
        await check(page, `${slug} catalogue`, found);
        await rail(page, modpacksLabel).click();
        await page.getByRole("button", { name: "Open Night shift", exact: true }).waitFor();
        await check(page, `${slug} modpacks`, found);
        await page.getByRole("button", { name: "Create", exact: true }).click();
        const dialog = page.getByRole("dialog", { name: "Create modpack" });
        await dialog.waitFor();
        await check(page, `${slug} create dialog`, found);
        await dialog.getByRole("button", { name: "Cancel" }).click();
        await dialog.waitFor({ state: "detached" });
        await page.getByRole("button", { name: "Open Night shift", exact: true }).click();
        await page.getByTestId("ts-manager-launch").waitFor();
        await check(page, `${slug} manager`, found);
      },
      (u) => u.startsWith("https://gcdn.thunderstore.io/"),
    );
  }

  await inWindow("btd6", ".btd6-home", async (page) => {
    await storePacks(page, "kelvo-launcher.btd6-modpacks.v1", [pack("b1", "Monkeys", { modFileNames: [] })]);
    await page.getByTestId("btd6-launch").filter({ hasText: "OPEN IN STEAM" }).waitFor();
    await check(page, "btd6 home", found);
    await rail(page, "My BTD6 Modpacks").click();
    await page.getByRole("button", { name: "Open Monkeys", exact: true }).waitFor();
    await check(page, "btd6 modpacks", found);
    await page.getByRole("button", { name: "Open Monkeys", exact: true }).click();
    await page.getByTestId("btd6-manager-launch").waitFor();
    await check(page, "btd6 manager", found);
    await rail(page, "BTD6 Mods").click();
    await page.locator(".btd6-catalogue").waitFor();
    await page.getByRole("button", { name: "Filter community mods" }).click();
    await check(page, "btd6 catalogue", found);
  });

  await inWindow("lethal-company", ".ts-home", async (page) => {
    assert.equal(await page.evaluate(() => window.__kelvoFrame.showGame("sprocket")), true);
    await page.getByTestId("sp-launch").filter({ hasText: "LAUNCH SPROCKET" }).waitFor();
    await check(page, "sprocket home", found);
    await rail(page, "My Blueprints").click();
    await page.locator(".sp-blueprint-card", { hasText: "Tiger" }).waitFor();
    await check(page, "sprocket blueprints", found);
    await rail(page, "Mods & Tuning").click();
    await page.getByRole("tab", { name: "Community mods" }).waitFor();
    await check(page, "sprocket community mods", found);
    await page.getByRole("tab", { name: "Blueprint tuning" }).click();
    await page.getByRole("tab", { name: /^All/ }).waitFor();
    await check(page, "sprocket tuning", found);
    await page.getByRole("tab", { name: /^Weapons/ }).click();
    await check(page, "sprocket weapons", found);
    await rail(page, "Backups").click();
    await page.locator(".sp-vault").waitFor();
    await check(page, "sprocket backups", found);
  });

  await inWindow("lethal-company", ".ts-home", async (page) => {
    await page.evaluate(() => window.__kelvoFrame.setActiveGame("fivem"));
    await page.locator(".fm-home").waitFor();
    await check(page, "fivem home", found);
    await rail(page, "Servers").click();
    await page.locator(".fm-servers").waitFor();
    await check(page, "fivem servers", found);
    await page.getByRole("tab", { name: "Paid" }).click();
    await check(page, "fivem paid servers", found);
    await rail(page, "Mods").click();
    await page.locator(".fm-mods").waitFor();
    await check(page, "fivem mods", found);
  });

  assert.deepEqual(found, [], `buttons drawn as bare text:\n${found.join("\n")}`);
});
