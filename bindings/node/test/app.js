'use strict';
// An application over the nimbrel package, as the story tests launch it. Each launch is one
// installation's process; it reports what it saw as one JSON object per line on standard
// output, which the tests read.
//
//   app.js share <service> <store>
//   app.js open <service> <store> <app link> <short url>
//   app.js idle <service>          (default store; configures, tracks, then does nothing)
//   app.js later <service> [store] (default store; flushes what an earlier launch left)
//   app.js abrupt <service> <store> (exits with process.exit() while work is in flight)
//   app.js waiting <service> <store> <flush|shutdown> (exits with process.exit() while a
//                                     long flush or shutdown waits for the service)
//   app.js instance <service> <store> (the running instance: creates a link, then waits for a
//                                     forwarded one)
//   app.js forward <service> <store> <url> (a later launch that forwards its link)
//   app.js register                   (registrations in the XDG folders it is given)
//   app.js texts <service> <store>    (events whose text crosses the addon's buffer, each
//                                     flushed alone so that the service keeps its data)

const nimbrel = require('nimbrel');

const API_KEY = 'node-story-key';
const [mode, service, ...rest] = process.argv.slice(2);

function say(record) {
  process.stdout.write(`${JSON.stringify(record)}\n`);
}

const lines = [];
process.on('warning', (warning) => {
  say({
    warning: warning.name,
    message: warning.message,
    callback: warning.callback,
    cause: warning.cause?.message,
  });
});

function describe(storePath, { reconfigureFromHandler = false } = {}) {
  const accepted = nimbrel.describeHost({
    serviceBaseURL: service,
    storePath,
    osName: 'Linux',
    osVersion: 'Debian 12',
    screenWidth: 1920,
    screenHeight: 1080,
    logHandler: (level, line) => {
      lines.push({ level, line });
      // A handler that calls the library: the line that call writes must not come back here.
      if (reconfigureFromHandler && line.includes('SDK 초기화 완료')) nimbrel.configure(API_KEY);
    },
  });
  say({ described: accepted });
}

// Waits, without a fixed sleep, until `condition()` holds; resolves false at the deadline.
function until(condition, ms) {
  const deadline = Date.now() + ms;
  return new Promise((resolve) => {
    const check = () => {
      if (condition()) resolve(true);
      else if (Date.now() >= deadline) resolve(false);
      else setTimeout(check, 5);
    };
    check();
  });
}

async function created(path, data, campaign) {
  try {
    return { url: await nimbrel.createLink(path, data, campaign) };
  } catch (error) {
    return {
      error: { code: error.code, domain: error.domain, message: error.message },
      isError: error instanceof Error,
    };
  }
}

async function share([store]) {
  describe(store, { reconfigureFromHandler: true });
  say({ describedAgain: nimbrel.describeHost({ storePath: `${store}.other` }) });
  say({ step: 'before configure', ...(await created('/products/42')) });
  nimbrel.configure(API_KEY);
  say({ step: 'created', ...(await created('/products/42', { size: 'L', color: 'red' }, 'spring')) });
  // The service refuses the next creation, every attempt of it.
  const armed = await fetch(`${service}/_emulator/failures`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: '/api/links', count: 4, status: 400 }),
  });
  if (!armed.ok) throw new Error(`arming a failure: ${armed.status}`);
  say({ step: 'refused', ...(await created('/products/43')) });
  say({ flush: await nimbrel.flush(5000) });
  say({ lines });
}

async function open([store, appLink, shortUrl]) {
  describe(store);
  const deferred = [];
  const opened = [];
  nimbrel.onDeferredDeepLink((link) => deferred.push(link));
  nimbrel.onDeepLink((link) => {
    opened.push(link);
    // The library goes on; the application hears of the exception as a warning.
    throw new Error('the router failed');
  });
  // Before configure the link's fp is kept for the first launch, and the link itself is held
  // and resolved once configured.
  say({ handledBeforeConfigure: nimbrel.handleURL(appLink) });
  nimbrel.configure(API_KEY);
  await until(() => deferred.length > 0, 20000);
  say({ deferred });
  await until(() => opened.length > 0, 20000);

  say({ handled: nimbrel.handleURL(shortUrl) });
  await until(() => opened.length > 1, 20000);
  say({ opened });

  nimbrel.track('purchase', { sku: '42', price: 9.99 });
  nimbrel.track('viewed');
  say({ flush: await nimbrel.flush(10000) });
  say({ shutdown: await nimbrel.shutdown(5000) });
  say({ secondShutdown: await nimbrel.shutdown(1000) });
  say({ lines });
}

function idle() {
  nimbrel.describeHost({ serviceBaseURL: service });
  say({ storePath: nimbrel.defaultStorePath() });
  nimbrel.configure(API_KEY);
  nimbrel.track('left_open', { screen: 'home' });
  // Nothing else: the process must end by itself, keeping the event for the next launch.
}

function abrupt([store]) {
  nimbrel.describeHost({ serviceBaseURL: service, storePath: store, logHandler: () => {} });
  nimbrel.configure(API_KEY);
  nimbrel.createLink('/products/44').then((url) => say({ url }));
  nimbrel.handleURL(`${service}/c/AAAAAAA`);
  for (let i = 0; i < 20; i++) nimbrel.track('abrupt', { i });
  // Mid-flight: a link creation and a resolution on their way, events queued, lines coming.
  setImmediate(() => process.exit(0));
}

function waiting([store, call]) {
  nimbrel.describeHost({ serviceBaseURL: service, storePath: store, logHandler: () => {} });
  nimbrel.configure(API_KEY);
  for (let i = 0; i < 20; i++) nimbrel.track('waiting', { i });
  // The service never answers: the call would wait out its whole timeout.
  nimbrel[call](40000).then((result) => say({ settled: result }));
  setTimeout(() => process.exit(0), 200);
}

async function instance([store]) {
  nimbrel.describeHost({ serviceBaseURL: service, storePath: store, singleInstance: true,
    logHandler: () => {} });
  const got = [];
  nimbrel.onDeepLink((link) => got.push(link));
  nimbrel.configure(API_KEY); // from here on this process is the running instance
  say({ shortUrl: await nimbrel.createLink('/products/77') });
  await until(() => got.length > 0, 30000);
  say({ forwarded: got });
  say({ shutdown: await nimbrel.shutdown(5000) });
}

function forward([store, url]) {
  nimbrel.describeHost({ serviceBaseURL: service, storePath: store, singleInstance: true,
    logHandler: () => {} });
  say({ taken: nimbrel.forwardToRunningInstance(url) });
}

function register() {
  const entry = require('node:path').join(process.env.XDG_DATA_HOME, 'applications',
    'myapp-url-handler.desktop');
  const fine = { scheme: 'myapp', applicationName: 'My App', command: ['/usr/bin/node', '/opt/app.js'] };
  const rows = {
    registered: fine,
    'a scheme that starts with a digit': { ...fine, scheme: '2fa' },
    'no command': { ...fine, command: [] },
    'a NUL in the command': { ...fine, command: ['/usr/bin/no\0de'] },
    'an entry id with a slash': { ...fine, desktopEntryId: '../escape' },
  };
  for (const [row, registration] of Object.entries(rows)) {
    try {
      nimbrel.registerURLScheme(registration);
      const written = require('node:fs').existsSync(entry);
      nimbrel.unregisterURLScheme(registration);
      say({ row, written, removed: !require('node:fs').existsSync(entry) });
    } catch (error) {
      say({ row, name: error.name, code: error.code, message: error.message, errno: error.errno });
    }
  }
}

// A value of `length` ASCII letters between characters of 4 bytes in UTF-8, so that one of
// them falls across the end of the addon's first buffer at some length.
const textOf = (length) => '😀'.repeat(length % 7) + 'a'.repeat(length) + '😀';

async function texts([store]) {
  nimbrel.describeHost({ serviceBaseURL: service, storePath: store, logHandler: () => {} });
  nimbrel.configure(API_KEY);
  for (let length = 200; length < 300; length++) {
    nimbrel.track(`text${length}`, { k: textOf(length), [`키${length}`]: 'v' });
    const flushed = await nimbrel.flush(5000);
    if (flushed !== 'delivered') throw new Error(`flush: ${flushed}`);
  }
  say({ sent: true });
}

async function later([store]) {
  nimbrel.describeHost({ serviceBaseURL: service, storePath: store });
  nimbrel.configure(API_KEY);
  say({ flush: await nimbrel.flush(10000) });
  // Consent off (which also drops what is pending): this one is never recorded; back on: this
  // one is.
  nimbrel.setTrackingEnabled(false);
  nimbrel.track('while_off');
  nimbrel.setTrackingEnabled(true);
  nimbrel.track('while_on', { consent: true });
  say({ consentFlush: await nimbrel.flush(10000) });
}

const modes = { share, open, idle, later, abrupt, waiting, instance, forward, register, texts };
if (!modes[mode]) {
  console.error('usage: app.js share|open|idle|later|abrupt|waiting|instance|forward|register ...');
  process.exit(2);
}
Promise.resolve(modes[mode](rest)).catch((error) => {
  console.error(error);
  process.exit(1);
});
