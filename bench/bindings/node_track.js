'use strict';
// What the nimbrel package's track() costs against a bare Node-API function (bare_track.c, a
// benchmark-only addon) that hands the library the same strings, in one process, over the same
// library configured against a local emulator.
//
//   node node_track.js <nimbrel package folder> <bare_track.node> <service URL> [--rounds N]
//                      [--calls N] [--budget X]
//
// Both sides give nimbrel_track the same event (the same name and pairs), so the library's own
// work is the same; what differs is the binding: the package checks its arguments and the
// values' types, writes numbers out as text, and reads into a buffer of its own where the bare
// function takes strings only, unchecked, onto its stack. Rounds alternate the two sides; the
// figure is the median of the rounds' ratios. Prints each case's ratio, its budget and
// "within" or "over", and exits 1 when one is over.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [packageFolder, bareAddon, service, ...rest] = process.argv.slice(2);
const option = (name, fallback) => {
  const at = rest.indexOf(name);
  return at >= 0 ? Number(rest[at + 1]) : fallback;
};
const rounds = option('--rounds', 9);
const calls = option('--calls', 200000);
const budget = option('--budget', 1.5);

const nimbrel = require(packageFolder);
const bare = require(path.resolve(bareAddon));

function perCall(fn) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) fn();
  return Number(process.hrtime.bigint() - start) / calls;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-bench-node-'));
nimbrel.describeHost({
  serviceBaseURL: service,
  storePath: path.join(folder, 'app.sqlite'),
  logHandler: () => {},
});
nimbrel.configure('bench-key');

const data = { sku: '42', price: '9.99', currency: 'EUR' };
const cases = [
  ['no data', () => nimbrel.track('purchase'), () => bare.track('purchase')],
  ['3 properties', () => nimbrel.track('purchase', data), () => bare.track('purchase', data)],
];
let over = false;
for (const [label, ours, theirs] of cases) {
  perCall(ours); // warm both up (the JIT, the library's buffers)
  perCall(theirs);
  const ratios = [];
  const mine = [];
  const bares = [];
  for (let round = 0; round < rounds; round++) {
    const order = [[ours, mine], [theirs, bares]];
    if (round % 2) order.reverse();
    for (const [fn, into] of order) into.push(perCall(fn));
    ratios.push(mine.at(-1) / bares.at(-1));
  }
  const ratio = median(ratios);
  const verdict = ratio <= budget ? 'within' : 'over';
  over = over || verdict === 'over';
  console.log(`node track, ${label}: ${(median(mine) / 1000).toFixed(2)} us, bare Node-API ` +
    `function ${(median(bares) / 1000).toFixed(2)} us: ratio ${ratio.toFixed(2)} (median of ` +
    `${rounds} rounds), budget ${budget.toFixed(2)}: ${verdict}`);
}
nimbrel.shutdown(5000).then((result) => {
  console.log(`node track: ${result}`);
  fs.rmSync(folder, { recursive: true, force: true });
  process.exit(over ? 1 : 0);
});
