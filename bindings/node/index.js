'use strict';
// libnimbrel for Node.js and Electron's main process. Every callback (links, link creation, log
// lines) runs on the JavaScript thread that loaded this module.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const native = require('./native').load();

native.setErrorReporter((error, where) => {
  // A callback's exception never stops the library; the application hears of it as a warning
  // (process.on('warning')), which carries the exception as its cause.
  const reason = error instanceof Error ? error.message : String(error);
  const warning = new Error(`the ${where} callback threw: ${reason}`, { cause: error });
  warning.name = 'NimbrelCallbackError';
  warning.callback = where;
  process.emitWarning(warning);
});

/** Why a link creation failed: the `code` of createLink's rejection. */
const CreateLinkError = Object.freeze({
  notConfigured: 1,
  invalidResponse: 2,
  invalidURL: 3,
  server: 4,
  transport: 5,
  json: 6,
  internal: 7,
});

// The application's name: its package's, else its main script's. Never the runtime's, so that
// two applications on one machine never share a store.
function applicationName() {
  const main = require.main && require.main.filename;
  const start = main ? path.dirname(main) : process.cwd();
  for (let dir = start; ; dir = path.dirname(dir)) {
    try {
      const name = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).name;
      if (typeof name === 'string' && name !== '') {
        return name.replace(/^@[^/]*\//, '');
      }
    } catch {
      // no readable package.json here: look further up
    }
    if (path.dirname(dir) === dir) break;
  }
  if (main) return path.basename(main, path.extname(main));
  return path.basename(process.cwd()) || 'node-app';
}

function userDataFolder() {
  const home = os.homedir();
  if (process.platform === 'win32') {
    return process.env.LOCALAPPDATA || process.env.APPDATA || path.join(home, 'AppData', 'Local');
  }
  if (process.platform === 'darwin') return path.join(home, 'Library', 'Application Support');
  return process.env.XDG_DATA_HOME || path.join(home, '.local', 'share');
}

/** Where the store goes when describeHost is given no storePath. */
function defaultStorePath() {
  return path.join(userDataFolder(), applicationName(), 'nimbrel.sqlite');
}

let described = false;

function describeHost(options = {}) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError('describeHost takes an object');
  }
  const host = { ...options };
  if (host.storePath === undefined || host.storePath === null || host.storePath === '') {
    host.storePath = defaultStorePath();
    fs.mkdirSync(path.dirname(host.storePath), { recursive: true, mode: 0o700 });
  }
  const accepted = native.describeHost(host);
  described = described || accepted;
  return accepted;
}

// Every call that uses the library (its store or its main thread: the calls that would make a
// later describeHost too late) describes the host first, with the defaults, if the application
// has not: otherwise the library would queue its callbacks for a main loop that nobody runs.
function ensureHost() {
  if (!described) describeHost({});
}

// Event data and link data are text to the service; numbers and booleans are written out.
function textPairs(data, what) {
  if (data === undefined || data === null) return undefined;
  if (typeof data !== 'object' || Array.isArray(data)) {
    throw new TypeError(`${what} must be an object`);
  }
  const out = {};
  for (const [key, value] of Object.entries(data)) {
    if (!['string', 'number', 'boolean', 'bigint'].includes(typeof value)) {
      throw new TypeError(`${what}.${key} must be a string, number or boolean`);
    }
    out[key] = String(value);
  }
  return out;
}

function timeout(ms) {
  if (typeof ms !== 'number' || Number.isNaN(ms)) throw new TypeError('timeoutMs must be a number');
  return Math.max(0, Math.min(Math.trunc(ms), Number.MAX_SAFE_INTEGER));
}

module.exports = {
  CreateLinkError,
  defaultStorePath,
  describeHost,
  configure(apiKey) {
    ensureHost();
    native.configure(apiKey);
  },
  onDeepLink(callback) {
    native.onDeepLink(callback ?? null);
  },
  onDeferredDeepLink(callback) {
    native.onDeferredDeepLink(callback ?? null);
  },
  handleURL(url) {
    ensureHost();
    return native.handleURL(url);
  },
  handleUniversalLink(webpageURL, activityType) {
    ensureHost();
    return native.handleUniversalLink(webpageURL, activityType);
  },
  track(name, data) {
    native.track(name, textPairs(data, 'data'));
  },
  applicationDidEnterBackground() {
    ensureHost();
    native.applicationDidEnterBackground();
  },
  flush(timeoutMs) {
    return native.flush(timeout(timeoutMs));
  },
  shutdown(timeoutMs) {
    return native.shutdown(timeout(timeoutMs));
  },
  setTrackingEnabled(enabled) {
    native.setTrackingEnabled(enabled);
  },
  createLink(path, data, campaign) {
    ensureHost();
    return native.createLink(path, textPairs(data, 'data'), campaign);
  },
  version() {
    return native.version();
  },
};
