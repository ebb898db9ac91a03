'use strict';
// The library's story through the nimbrel package, against the emulator: two installations of
// one application (app.js) with a browser's click between them, a process left idle, one that
// exits mid-flight, and a worker thread refused.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const { Worker } = require('node:worker_threads');

const nimbrel = require('nimbrel');
const { once } = require('node:events');
const { startEmulator, startSilentService, click } = require('./emulator');

const APP = path.join(__dirname, 'app.js');
const DEADLINE = 60000; // for any one launch

// Runs one launch to its end; its records are the JSON lines it printed. Any other line on
// standard output (a library line that missed the log handler) fails the test.
function launch(args, { cwd, env } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(process.execPath, [path.join(cwd ?? __dirname, 'app.js'), ...args], {
      cwd: cwd ?? __dirname,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => (out += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), DEADLINE);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      const records = out.split('\n').filter((line) => line !== '').map((line) => {
        try {
          return JSON.parse(line);
        } catch {
          return { stray: line };
        }
      });
      resolve({ code, signal, records, seconds: (Date.now() - started) / 1000 });
    });
    child.on('error', reject);
  });
}

// The one record that has `key`.
function record(run, key) {
  const found = run.records.filter((r) => key in r);
  assert.equal(found.length, 1, `one "${key}" record in ${JSON.stringify(run.records)}`);
  return found[0];
}

// `toConsole`: the launch gave no log handler, so the library's lines are on standard output;
// else only the lines in `strays` may be there.
function assertCleanRun(run, { toConsole = false, strays: expected = [] } = {}) {
  const strays = run.records.filter((r) => 'stray' in r).map((r) => r.stray);
  if (toConsole) {
    assert.ok(strays.length > 0 && strays.every((s) => s.startsWith('[Nimbrel] ')), JSON.stringify(strays));
  } else {
    assert.deepEqual(strays, expected, 'nothing else outside the records');
  }
  assert.equal(run.signal, null, 'the launch ended by itself');
  assert.equal(run.code, 0, JSON.stringify(run.records));
}

test('a link is created, clicked, matched on a first launch and opened; events arrive', async (t) => {
  const service = await startEmulator(t);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-node-story-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));

  const shared = await launch(['share', service.url, path.join(folder, 'a.sqlite')]);
  // Its log handler configures again when it sees the first line: that call's line goes to
  // standard output instead of into the handler.
  assertCleanRun(shared, { strays: ['[Nimbrel] 이미 초기화되었습니다'] });
  assert.equal(record(shared, 'described').described, true);
  // Link creation fails with the C error's code on a real Error: before configure, and when
  // the service refuses it.
  const steps = Object.fromEntries(shared.records.filter((r) => r.step).map((r) => [r.step, r]));
  for (const [step, code, domain, message] of [
    ['before configure', nimbrel.CreateLinkError.notConfigured, 'nimbrel.createLink', 'SDK가 초기화되지 않았습니다'],
    ['refused', nimbrel.CreateLinkError.server, 'nimbrel.network', '서버 오류'],
  ]) {
    assert.deepEqual(steps[step], { step, error: { code, domain, message }, isError: true });
  }
  assert.equal(record(shared, 'flush').flush, 'delivered');
  const shortUrl = steps.created.url;
  assert.match(shortUrl, new RegExp(`^${service.url}/c/[A-Za-z0-9]+$`));
  const code = shortUrl.split('/').pop();

  const links = (await service.state()).links;
  assert.deepEqual(
    links.map((l) => [l.shortCode, l.path, l.data, l.campaign]),
    [[code, '/products/42', { color: 'red', size: 'L' }, 'spring']],
  );
  // Every library line went to the log handler, with its level, none to standard output.
  const sharedLines = record(shared, 'lines').lines;
  assert.ok(
    sharedLines.some((l) => l.level === 'info' && l.line === '[Nimbrel] SDK 초기화 완료 (apiKey: node-sto...)'),
    JSON.stringify(sharedLines),
  );
  assert.equal(record(shared, 'describedAgain').describedAgain, false);
  assert.ok(
    sharedLines.some((l) => l.level === 'error' &&
      l.line === '[Nimbrel] ERROR: 호스트 설명은 SDK를 사용하기 전에 한 번만 할 수 있습니다'),
    JSON.stringify(sharedLines),
  );

  const appLink = await click(shortUrl);
  assert.match(appLink, /[?&]fp=/);
  const opened = await launch(['open', service.url, path.join(folder, 'b.sqlite'), appLink, shortUrl]);
  assertCleanRun(opened);
  assert.equal(record(opened, 'handledBeforeConfigure').handledBeforeConfigure, true);

  const [deferred, ...moreDeferred] = record(opened, 'deferred').deferred;
  assert.deepEqual(moreDeferred, []);
  assert.equal(deferred.path, '/products/42');
  assert.deepEqual(deferred.params, { color: 'red', size: 'L' });
  assert.equal(typeof deferred.shortCode, 'string', 'the click identifier');

  assert.equal(record(opened, 'handled').handled, true);
  // The opening link (held until configure) and the short link: the same link twice.
  assert.deepEqual(record(opened, 'opened').opened, [
    { path: '/products/42', params: { color: 'red', size: 'L' }, shortCode: code },
    { path: '/products/42', params: { color: 'red', size: 'L' }, shortCode: code },
  ]);
  // The deep-link callback threw: a warning for each of the two links, and the story went on.
  const warnings = opened.records.filter((r) => 'warning' in r);
  assert.equal(warnings.length, 2);
  for (const warning of warnings) {
    assert.deepEqual(warning, {
      warning: 'NimbrelCallbackError',
      message: 'the onDeepLink callback threw: the router failed',
      callback: 'onDeepLink',
      cause: 'the router failed',
    });
  }

  assert.equal(record(opened, 'flush').flush, 'delivered');
  assert.equal(record(opened, 'shutdown').shutdown, 'delivered');
  assert.equal(record(opened, 'secondShutdown').secondShutdown, 'notConfigured');

  // What the service has: a delivered flush put it all there before it resolved.
  const state = await service.state();
  const named = (name) => state.events.filter((e) => e.name === name);
  assert.equal(named('app.install').length, 2, 'one for each installation');
  const [purchase, ...morePurchases] = named('purchase');
  assert.deepEqual(morePurchases, []);
  if (!purchase.batch) assert.deepEqual(purchase.data, { sku: '42', price: '9.99' });
  const [viewed] = named('viewed');
  assert.equal(viewed.data, null);
  const [clicked] = state.clicks;
  assert.equal(state.clicks.length, 1);
  assert.ok(
    state.installs.some((i) => i.isFirstLaunch && i.id === clicked.install && i.matchedBy === 'fp'),
    JSON.stringify(state),
  );
  assert.equal(state.resolves.filter((r) => r.shortCode === code && r.matched).length, 2);
});

test('an idle process ends by itself, its own store keeps what it tracked, consent holds events back', async (t) => {
  const service = await startEmulator(t);
  // An application of its own: its package's name names its store, not Node's.
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-node-app-'));
  t.after(() => fs.rmSync(app, { recursive: true, force: true }));
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: '@acme/story-app' }));
  fs.copyFileSync(APP, path.join(app, 'app.js'));
  const env = { XDG_DATA_HOME: path.join(app, 'data'), HOME: app };
  const store = path.join(app, 'data', 'story-app', 'nimbrel.sqlite');

  const idle = await launch(['idle', service.url], { cwd: app, env });
  assertCleanRun(idle, { toConsole: true });
  assert.equal(record(idle, 'storePath').storePath, store);
  assert.ok(fs.existsSync(store), 'the store is where defaultStorePath() says');
  // The batch timer (30 s) never holds the process: it ends well before a tick.
  assert.ok(idle.seconds < 20, `the idle launch took ${idle.seconds} s`);

  const later = await launch(['later', service.url], { cwd: app, env });
  assertCleanRun(later, { toConsole: true });
  assert.equal(record(later, 'flush').flush, 'delivered');
  const { events } = await service.state();
  const left = events.filter((e) => e.name === 'left_open');
  assert.equal(left.length, 1, JSON.stringify(left));

  assert.equal(record(later, 'consentFlush').consentFlush, 'delivered');
  const consent = events.filter((e) => e.name.startsWith('while_'));
  assert.deepEqual(consent.map((e) => e.name), ['while_on']);
  if (!consent[0].batch) assert.deepEqual(consent[0].data, { consent: 'true' });
});

test('a process that exits while work is in flight ends cleanly and keeps its events', async (t) => {
  const service = await startEmulator(t);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-node-abrupt-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const store = path.join(folder, 'c.sqlite');

  const abrupt = await launch(['abrupt', service.url, store]);
  assertCleanRun(abrupt);
  const later = await launch(['later', service.url, store]);
  assertCleanRun(later, { toConsole: true });
  assert.equal(record(later, 'flush').flush, 'delivered');
  // Each event once: delivered by the first launch, or stored at its exit and sent by the next.
  const seen = (await service.state()).events.filter((e) => e.name === 'abrupt');
  assert.equal(seen.length, 20, JSON.stringify(seen));
  if (seen.every((e) => !e.batch)) {
    assert.deepEqual(seen.map((e) => Number(e.data.i)).sort((a, b) => a - b), [...Array(20).keys()]);
  }
});

test('process.exit() does not wait for a pending flush or shutdown, and the events are kept', async (t) => {
  const silent = await startSilentService(t);
  const service = await startEmulator(t);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-node-waiting-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  for (const call of ['flush', 'shutdown']) {
    const store = path.join(folder, `${call}.sqlite`);
    const waiting = await launch(['waiting', silent.url, store, call]);
    assertCleanRun(waiting);
    // Its call would wait 40 s for the silent service; the exit takes what the library's own
    // exit handler takes (1.5 s at most) and no more.
    assert.ok(waiting.seconds < 10, `${call}: the exit took ${waiting.seconds} s`);
    assert.deepEqual(waiting.records.filter((r) => 'settled' in r), [], 'nothing settled');
    // What the library keeps at exit: every event, delivered by the next launch.
    const later = await launch(['later', service.url, store]);
    assertCleanRun(later, { toConsole: true });
    assert.equal(record(later, 'flush').flush, 'delivered', call);
  }
  const seen = (await service.state()).events.filter((e) => e.name === 'waiting');
  assert.equal(seen.length, 40, JSON.stringify(seen));
});

test('a later launch forwards its link to the running instance, whose onDeepLink gets it', async (t) => {
  const service = await startEmulator(t);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-node-desktop-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const runtime = path.join(folder, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { XDG_RUNTIME_DIR: runtime };
  const store = path.join(folder, 'app.sqlite');

  const alone = await launch(['forward', service.url, store, 'myapp://open/c/X'], { env });
  assertCleanRun(alone);
  assert.equal(record(alone, 'taken').taken, false, 'no instance runs yet');

  const instance = spawn(process.execPath, [APP, 'instance', service.url, store], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => instance.kill('SIGKILL'));
  const records = [];
  const ended = once(instance, 'exit');
  const lines = require('node:readline').createInterface({ input: instance.stdout });
  const created = new Promise((resolve) => lines.on('line', (line) => {
    records.push(JSON.parse(line));
    if (records.at(-1).shortUrl) resolve(records.at(-1).shortUrl);
  }));
  const code = (await created).split('/').pop();
  const later = await launch(['forward', service.url, store, `myapp://open/c/${code}`], { env });
  assertCleanRun(later);
  assert.equal(record(later, 'taken').taken, true);
  assert.deepEqual(await ended, [0, null]);
  assert.deepEqual(records.slice(1), [
    { forwarded: [{ path: '/products/77', params: {}, shortCode: code }] },
    { shutdown: 'delivered' },
  ]);
});

test('the URL scheme is registered and removed, or refused with the reason', async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-node-register-'));
  try {
    const env = { XDG_DATA_HOME: path.join(folder, 'data'), XDG_CONFIG_HOME: path.join(folder, 'config') };
    const run = await launch(['register'], { env });
    // No log handler: the registration's own line is on standard output.
    assertCleanRun(run, { strays: ['[Nimbrel] URL 스킴 등록: myapp → myapp-url-handler.desktop'] });
    const refused = (code, message) => ({ name: 'NimbrelRegistrationError', code, message });
    const rows = Object.fromEntries(run.records.filter((r) => r.row).map(({ row, ...rest }) => [row, rest]));
    assert.deepEqual(rows, {
      registered: { written: true, removed: true },
      'a scheme that starts with a digit': refused('invalidScheme', '유효하지 않은 URL 스킴'),
      'no command': refused('invalidCommand', '유효하지 않은 실행 명령'),
      'a NUL in the command': refused('invalidCommand', '유효하지 않은 실행 명령'),
      'an entry id with a slash': refused('invalidDesktopEntryId', '유효하지 않은 데스크톱 항목 이름'),
    });
    // A data folder that is a file: the system's error, as Node's fs reports one.
    fs.writeFileSync(path.join(folder, 'file'), '');
    const failing = await launch(['register'], { env: { ...env, XDG_DATA_HOME: path.join(folder, 'file') } });
    const [first] = failing.records;
    assert.deepEqual([first.row, first.code, first.errno], ['registered', 'ENOTDIR', -20]);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('event text of every length reaches the service whole', async (t) => {
  const service = await startEmulator(t);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'nimbrel-node-texts-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const run = await launch(['texts', service.url, path.join(folder, 'd.sqlite')]);
  assertCleanRun(run);
  const textOf = (length) => '😀'.repeat(length % 7) + 'a'.repeat(length) + '😀';
  const wrong = (await service.state()).events.filter((e) => e.name.startsWith('text')).filter((e) => {
    const length = Number(e.name.slice(4));
    return e.data?.k !== textOf(length) || e.data?.[`키${length}`] !== 'v';
  });
  assert.deepEqual(wrong, []);
});

test('track refuses what it cannot send, at the call', () => {
  for (const [args, message] of [
    [[42], 'name must be a string'],
    [['viewed', 'screen'], 'data must be an object'],
    [['viewed', ['home']], 'data must be an object'],
    [['viewed', { screen: { name: 'home' } }], 'data.screen must be a string, number or boolean'],
    [['viewed', { screen: undefined }], 'data.screen must be a string, number or boolean'],
  ]) {
    assert.throws(() => nimbrel.track(...args), { name: 'TypeError', message }, JSON.stringify(args));
  }
});

test('the library belongs to the first JavaScript thread that loads it', async () => {
  // This process loaded it on its main thread (CreateLinkError above); a worker is refused.
  const worker = new Worker("require('nimbrel')", { eval: true });
  const [error] = await once(worker, 'error');
  assert.equal(error.message, 'nimbrel: the library belongs to the JavaScript thread that loaded it first');
  assert.match(nimbrel.version(), /^\d+\.\d+\.\d+$/, 'still usable here');
});
