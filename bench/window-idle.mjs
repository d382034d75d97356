#!/usr/bin/env node
// The idle cost of the window's home page, and the launcher's start-up
// weight. Not a test: it prints figures (bench/README.md keeps them).
//
//   node bench/window-idle.mjs [chromium|webkit|all] [--seconds N]
//
// chromium: the launcher in headless mode, its UI in Debian's chromium;
//   the main thread's busy time from the browser's own counters
//   (Performance.getMetrics: TaskDuration, LayoutCount, RecalcStyleCount)
//   over N seconds of an untouched home page just opened and again once it
//   rests (30 s without input), and the launcher's memory.
// webkit: the real window under its own Xvfb (a test build: it is driven
//   through KELVO_TEST_WINDOW_DRIVER); the CPU time (/proc utime + stime) of
//   the launcher and of its web and network processes over N seconds (just
//   opened, resting after 30 s untouched, and behind another window), the
//   first paint (from the start of the program) and the idle memory (RSS and
//   PSS) of each process.
//
// KELVO_LAUNCHER names the launcher (default build/kelvo-launcher).
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..");
const kit = await import(path.join(repo, "ui", "e2e", "launcher.mjs"));
const require = createRequire(path.join(repo, "ui", "package.json"));
const { chromium } = require("playwright-core");

const args = process.argv.slice(2);
const which = args.find((a) => !a.startsWith("--")) ?? "all";
const secondsAt = args.indexOf("--seconds");
const SECONDS = secondsAt >= 0 ? Number(args[secondsAt + 1]) : 10;
const SETTLE_MS = 4000;
const TICKS = 100; // USER_HZ on Linux

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (x) => `${(x * 100).toFixed(2)} %`;

function cpuTicks(pid) {
  // Fields after the command's closing parenthesis: utime is the 12th, stime the 13th.
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(rest[11]) + Number(rest[12]);
}

function memoryMb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0) / 1024;
  let pss = NaN;
  try {
    pss = Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))?.[1] ?? NaN) / 1024;
  } catch {
    // no smaps_rollup
  }
  return { rss, pss };
}

/** Every descendant of `pid` with its command name. */
function descendants(pid) {
  const parent = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const name = stat.slice(stat.indexOf("(") + 1, close);
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      parent.set(Number(entry), { ppid, name });
    } catch {
      // gone
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, info] of parent) {
      if (info.ppid === p) {
        out.push({ pid: child, name: info.name });
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

async function benchChromium() {
  const launcher = await kit.startHeadless();
  const browser = await chromium.launch({ executablePath: kit.chromiumPath(), args: kit.CHROMIUM_ARGS, headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1180, height: 720 } });
    await page.goto(launcher.url);
    await page.locator(".launcher-shell .launcher-rail").waitFor();
    if (process.env.KELVO_BENCH_BEFORE)
      console.log("  before:", JSON.stringify(await page.evaluate(`(async () => { ${process.env.KELVO_BENCH_BEFORE} })()`)));
    await sleep(SETTLE_MS);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const read = async () =>
      Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const a = await read();
    await sleep(SECONDS * 1000);
    const b = await read();
    const wall = b.Timestamp - a.Timestamp;
    const busy = (b.TaskDuration - a.TaskDuration) / wall;
    await page.waitForFunction(() => document.documentElement.dataset.kelvoWindow === "resting", null, { timeout: 40000 });
    const c = await read();
    await sleep(SECONDS * 1000);
    const d = await read();
    const restBusy = (d.TaskDuration - c.TaskDuration) / (d.Timestamp - c.Timestamp);
    // A click on the home page, then 30 s of reading: the main thread, and
    // every process of the browser (its compositor and GPU work included).
    const browserProcs = descendants(process.pid).filter((p) => /chrom/i.test(p.name));
    const ticksOf = () => browserProcs.reduce((sum, p) => {
      try {
        return sum + cpuTicks(p.pid);
      } catch {
        return sum;
      }
    }, 0);
    await page.mouse.move(590, 300);
    await page.mouse.click(590, 300);
    const e = await read();
    const t0 = ticksOf();
    const w0 = Date.now();
    await sleep(30000);
    const f = await read();
    const clickBusy = (f.TaskDuration - e.TaskDuration) / (f.Timestamp - e.Timestamp);
    const clickAll = (ticksOf() - t0) / TICKS / ((Date.now() - w0) / 1000);
    const fcp = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null);
    const focused = await page.evaluate(() => document.hasFocus());
    console.log(`chromium: idle home page over ${wall.toFixed(1)} s (focused: ${focused})`);
    console.log(`  main thread busy  ${pct(busy)} of one core (goal < 2 %)`);
    console.log(`  script            ${pct((b.ScriptDuration - a.ScriptDuration) / wall)}`);
    console.log(`  layouts           ${((b.LayoutCount - a.LayoutCount) / wall).toFixed(1)} per second`);
    console.log(`  style recalcs     ${((b.RecalcStyleCount - a.RecalcStyleCount) / wall).toFixed(1)} per second`);
    console.log(`  untouched 30 s    ${pct(restBusy)} of one core (the window rests)`);
    console.log(`  30 s after a click ${pct(clickBusy)} main thread, ${pct(clickAll)} all browser processes (goal ≤ 5 %)`);
    console.log(`  first paint       ${fcp === null ? "n/a" : `${fcp.toFixed(0)} ms after navigation`}`);
    const m = memoryMb(launcher.child.pid);
    console.log(`  headless launcher ${m.rss.toFixed(0)} MB RSS, ${m.pss.toFixed(0)} MB PSS`);
    return busy;
  } finally {
    await browser.close();
    await launcher.stop();
  }
}

async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const display = await new Promise((resolve, reject) => {
    createInterface({ input: xvfb.stdout }).once("line", (l) => resolve(`:${l.trim()}`));
    xvfb.once("exit", (c) => reject(new Error(`Xvfb ended (${c})`)));
  });
  return { display, stop: () => xvfb.kill("SIGTERM") };
}

async function benchWebKit() {
  const x = await startXvfb();
  const home = mkdtempSync(path.join(tmpdir(), "kelvo-bench-"));
  const env = { ...process.env, DISPLAY: x.display, KELVO_TEST_WINDOW_DRIVER: "1" };
  delete env.WAYLAND_DISPLAY;
  for (const [key, sub] of [["HOME", "home"], ["XDG_DATA_HOME", "data"], ["XDG_CONFIG_HOME", "config"], ["XDG_CACHE_HOME", "cache"], ["XDG_RUNTIME_DIR", "run"]]) {
    env[key] = path.join(home, sub);
    mkdirSync(env[key], { recursive: true, mode: 0o700 });
  }
  const startedAt = Date.now();
  const child = spawn(kit.launcherPath(), [], { env, stdio: ["pipe", "pipe", "ignore"] });
  const answers = new Map();
  createInterface({ input: child.stdout }).on("line", (line) => {
    if (!line.startsWith("KELVO_DRIVER ")) return;
    const a = JSON.parse(line.slice(13));
    answers.get(a.id)?.(a);
  });
  let nextId = 0;
  const request = (req) =>
    new Promise((resolve, reject) => {
      const id = ++nextId;
      answers.set(id, (a) => (a.ok ? resolve(a.value) : reject(new Error(JSON.stringify(a.error)))));
      child.stdin.write(`${JSON.stringify({ ...req, id })}\n`);
    });
  const evaluate = (body) => request({ op: "eval", body });
  try {
    await request({ op: "loaded" });
    const paint = await evaluate(`
      const deadline = Date.now() + 30000;
      while (!document.querySelector(".launcher-shell .launcher-rail") && Date.now() < deadline)
        await new Promise((r) => setTimeout(r, 20));
      const fcp = performance.getEntriesByName("first-contentful-paint")[0];
      return { origin: performance.timeOrigin, fcp: fcp ? fcp.startTime : null, now: performance.now(), focused: document.hasFocus() };`);
    const frameAt = paint.origin + paint.now - startedAt;
    // For finding what costs: KELVO_BENCH_BEFORE is a script run in the page first.
    if (process.env.KELVO_BENCH_BEFORE) console.log("  before:", JSON.stringify(await evaluate(process.env.KELVO_BENCH_BEFORE)));
    await sleep(SETTLE_MS);
    const procs = [{ pid: child.pid, name: "kelvo-launcher" }, ...descendants(child.pid)];
    // One span with the window focused and untouched, one with another
    // window focused (the launcher left open behind another program).
    const span = async (label, seconds = SECONDS) => {
      const focused = await evaluate("return document.hasFocus();");
      const a = procs.map((p) => cpuTicks(p.pid));
      const t0 = Date.now();
      await sleep(seconds * 1000);
      const b = procs.map((p) => cpuTicks(p.pid));
      const wall = (Date.now() - t0) / 1000;
      console.log(`webkit: idle home page, ${label}, over ${wall.toFixed(1)} s (focused: ${focused})`);
      let total = 0;
      let web = 0;
      for (let i = 0; i < procs.length; i++) {
        const cpu = (b[i] - a[i]) / TICKS / wall;
        total += cpu;
        if (/WebProces/.test(procs[i].name)) web += cpu;
        console.log(`  ${procs[i].name.padEnd(16)} cpu ${pct(cpu).padStart(8)}`);
      }
      console.log(`  web process       ${pct(web)} of one core (goal < 5 %); all processes ${pct(total)}`);
      return web;
    };
    const web = await span("window focused, just opened");
    // A player's click on the home page, then reading: the 30 s after it,
    // and the 10 s after those.
    const click = spawn("xdotool", ["mousemove", "--sync", "590", "300", "click", "1"], {
      env: { ...process.env, DISPLAY: x.display },
      stdio: "ignore",
    });
    await new Promise((r) => click.once("exit", r));
    await span("the 30 s after a click on the home page (goal ≤ 10 %)", 30);
    await span("after those (goal ≤ 2 %)");
    // Untouched for 30 s, the window rests: decorative motion holds.
    await evaluate(`
      const deadline = Date.now() + 40000;
      while (document.documentElement.dataset.kelvoWindow !== "resting" && Date.now() < deadline)
        await new Promise((r) => setTimeout(r, 100));
      return document.documentElement.dataset.kelvoWindow;`);
    await sleep(500);
    await span("window focused, untouched for 30 s");
    await request({ op: "unfocus" });
    await sleep(1000);
    await span("another window focused");
    let rss = 0;
    let pss = 0;
    for (const p of procs) {
      const m = memoryMb(p.pid);
      rss += m.rss;
      pss += m.pss;
      console.log(`  ${p.name.padEnd(16)} ${m.rss.toFixed(0).padStart(4)} MB RSS ${m.pss.toFixed(0).padStart(4)} MB PSS`);
    }
    console.log(`  memory, all       ${rss.toFixed(0)} MB RSS, ${pss.toFixed(0)} MB PSS (goal < 350 MB)`);
    if (paint.fcp !== null) console.log(`  first paint       ${(paint.origin + paint.fcp - startedAt).toFixed(0)} ms after the program started`);
    console.log(`  frame drawn       ${frameAt.toFixed(0)} ms after the program started`);
    await request({ op: "close" });
    return web;
  } finally {
    if (child.exitCode === null) {
      const ended = new Promise((r) => child.once("exit", r));
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await ended;
      clearTimeout(timer);
    }
    x.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

if (which === "chromium" || which === "all") await benchChromium();
if (which === "webkit" || which === "all") await benchWebKit();
