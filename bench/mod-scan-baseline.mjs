// The baseline of bench/mod-scan.sh: @xmcl/mod-parser reading the metadata
// of every jar in a folder (fabric.mod.json with readFabricMod, else
// META-INF/mods.toml with readForgeModToml), each jar opened once.
//
//   node mod-scan-baseline.mjs MODS_DIR PASSES
//
// Prints "ms-per-pass <milliseconds>": the median of PASSES passes after one
// warm-up pass.
import { readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(process.env.KELVO_BENCH_NODE_MODULES + '/');
const { readFabricMod, readForgeModToml } = require('@xmcl/mod-parser');
const { openFileSystem } = require('@xmcl/system');

const [dir, passesText] = process.argv.slice(2);
const passes = Math.max(1, Number(passesText));

async function pass() {
  const names = (await readdir(dir)).filter((n) => n.endsWith('.jar')).sort();
  let read = 0;
  for (const name of names) {
    const fs = await openFileSystem(join(dir, name));
    try {
      if (await fs.existsFile('fabric.mod.json')) {
        if (await readFabricMod(fs)) read++;
      } else if ((await readForgeModToml(fs)).length > 0) {
        read++;
      }
    } finally {
      fs.close();
    }
  }
  return read;
}

const files = await pass();
const times = [];
for (let i = 0; i < passes; i++) {
  const start = process.hrtime.bigint();
  await pass();
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
}
times.sort((a, b) => a - b);
const mid = times.length >> 1;
const median = times.length % 2 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
console.log(`files ${files}`);
console.log(`ms-per-pass ${median.toFixed(3)}`);
