'use strict';
// libnimbrel for Node.js and Electron's main process. Every callback (links, link creation, log
// lines) runs on the JavaScript thread that loaded this module.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const util = require('node:util');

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

/** Why registerURLScheme refused a registration: the `code` of its error. */
const RegistrationError = Object.freeze({
  invalidScheme: 'invalidScheme',
  invalidApplicationName: 'invalidApplicationName',
  invalidCommand: 'invalidCommand',
  invalidDesktopEntryId: 'invalidDesktopEntryId',
  unsupportedPlatform: 'unsupportedPlatform',
});

// The library's words for each refusal, by the C interface's NIMBREL_REGISTRATION_* value.
const refusals = [
  null,
  [RegistrationError.invalidScheme, '유효하지 않은 URL 스킴'],
  [RegistrationError.invalidApplicationName, '유효하지 않은 앱 이름'],
  [RegistrationError.invalidCommand, '유효하지 않은 실행 명령'],
  [RegistrationError.invalidDesktopEntryId, '유효하지 않은 데스크톱 항목 이름'],
  [RegistrationError.unsupportedPlatform, '이 플랫폼에서는 아직 등록할 수 없습니다'],
];

// 0, or an Error as Node's own: a refusal's `code` from RegistrationError, a system failure's
// `code` and `errno` as fs gives them ('EACCES', -13).
function registration(native, options, what) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`${what} takes an object`);
  }
  const result = native(options);
  if (result === 0) return;
  if (result > 0 && refusals[result]) {
    const [code, message] = refusals[result];
    const error = new Error(message);
    error.name = 'NimbrelRegistrationError';
    error.code = code;
    throw error;
  }
  const [code, description] = util.getSystemErrorMap().get(result) ?? ['EIO', 'i/o error'];
  const error = new Error(`${code}: ${description}, ${what}`);
  error.code = code;
  error.errno = result;
  error.syscall = what;
  throw error;
}

function timeout(ms) {
  if (typeof ms !== 'number' || Number.isNaN(ms)) throw new TypeError('timeoutMs must be a number');
  return Math.max(0, Math.min(Math.trunc(ms), Number.MAX_SAFE_INTEGER));
}

module.exports = {
  CreateLinkError,
  RegistrationError,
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
  // Straight to the addon, which reads the strings where they lie: the call is on the hot path.
  track: native.track,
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
    return native.createLink(path, data, campaign);
  },
  forwardToRunningInstance(url) {
    // The described store's instance (or the default store's, as the running one has it).
    ensureHost();
    return native.forwardToRunningInstance(url);
  },
  registerURLScheme(options) {
    registration(native.registerURLScheme, options, 'registerURLScheme');
  },
  unregisterURLScheme(options) {
    registration(native.unregisterURLScheme, options, 'unregisterURLScheme');
  },
  version() {
    return native.version();
  },
};
