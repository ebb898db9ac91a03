// Types of the nimbrel package (libnimbrel for Node.js and Electron's main process).

/** A resolved link or a deferred match: where it points inside the application. */
export interface DeepLink {
  /** The in-app destination path (may be empty). */
  path: string;
  /** The link's parameters, values as text. */
  params: Record<string, string>;
  /** A resolved link: its short code; a deferred match: the service's click identifier. */
  shortCode: string | null;
}

export type LogLevel = 'info' | 'error';

export interface HostDescription {
  /** Development and tests only: the service origin, e.g. the local emulator's URL. */
  serviceBaseURL?: string;
  /** The store file (SQLite). Default: defaultStorePath(). */
  storePath?: string;
  /** What the service is told about the platform: "Linux", "Windows", "macOS"... */
  osName?: string;
  osVersion?: string;
  model?: string;
  /** The screen's native size in physical pixels; 0 x 0 without a screen. */
  screenWidth?: number;
  screenHeight?: number;
  /** Receives each library line instead of standard output, on the JavaScript thread. */
  logHandler?: (level: LogLevel, line: string) => void;
  /** The least level written, to the handler or to standard output. Default "info". */
  minimumLogLevel?: LogLevel;
  /** Desktop apps: configure() makes this process the app's running instance for its store,
   *  which takes the links later launches hand over with forwardToRunningInstance(). */
  singleInstance?: boolean;
}

/** What registerURLScheme() registers: the app as the user's handler of `scheme` links. */
export interface URLSchemeRegistration {
  /** "myapp": a letter, then letters, digits, "+", "-", ".". */
  scheme: string;
  /** The app's name as the desktop shows it. */
  applicationName: string;
  /** The program and its arguments; the link is appended as the last argument. */
  command: string[];
  /** Linux: the desktop entry's file name without ".desktop"; default "<scheme>-url-handler". */
  desktopEntryId?: string;
}

/** The `code` of a registration the library refused. */
export declare const RegistrationError: Readonly<{
  invalidScheme: 'invalidScheme';
  invalidApplicationName: 'invalidApplicationName';
  invalidCommand: 'invalidCommand';
  invalidDesktopEntryId: 'invalidDesktopEntryId';
  unsupportedPlatform: 'unsupportedPlatform';
}>;

/** A registerURLScheme() or unregisterURLScheme() failure: a refusal (name
 *  "NimbrelRegistrationError", `code` one of RegistrationError's), or a system error as Node's
 *  fs has them (`code` "EACCES", `errno` -13). */
export interface URLSchemeRegistrationFailure extends Error {
  code: string;
  errno?: number;
}

/** What flush() and shutdown() achieved. */
export type FlushResult = 'delivered' | 'stored' | 'timedOut' | 'notConfigured';

/** The `code` of a createLink rejection. */
export declare const CreateLinkError: Readonly<{
  notConfigured: 1;
  invalidResponse: 2;
  invalidURL: 3;
  server: 4;
  transport: 5;
  json: 6;
  internal: 7;
}>;

/** A createLink rejection. */
export interface CreateLinkFailure extends Error {
  /** One of CreateLinkError's values. */
  code: number;
  /** The error's category in the library ("nimbrel.createLink", "nimbrel.network", "curl"...). */
  domain: string;
  /** Its value in that category (libcurl's code for "curl"). */
  domainValue: number;
}

export type EventData = Record<string, string | number | boolean | bigint>;

/** Describes the host; once, first. False (and an error line) when it was already described
 *  or the library already used. */
export declare function describeHost(host?: HostDescription): boolean;
/** Where the store goes by default: <per-user data folder>/<application name>/nimbrel.sqlite. */
export declare function defaultStorePath(): string;
export declare function configure(apiKey: string): void;
export declare function onDeepLink(callback: ((link: DeepLink) => void) | null): void;
export declare function onDeferredDeepLink(callback: ((link: DeepLink) => void) | null): void;
/** True when the URL has the form /c/<short code> and a resolution started. */
export declare function handleURL(url: string): boolean;
export declare function handleUniversalLink(webpageURL: string, activityType?: string): boolean;
export declare function track(name: string, data?: EventData | null): void;
export declare function applicationDidEnterBackground(): void;
export declare function flush(timeoutMs: number): Promise<FlushResult>;
export declare function shutdown(timeoutMs: number): Promise<FlushResult>;
export declare function setTrackingEnabled(enabled: boolean): void;
/** The short URL exactly as the service returned it; rejected with a CreateLinkFailure. */
export declare function createLink(
  path: string,
  data?: EventData | null,
  campaign?: string | null,
): Promise<string>;
/** The loaded library's version. */
export declare function version(): string;
/** Hands `url` to the app's running instance (a process described with singleInstance), which
 *  handles it as handleURL() would; true once it took it (this process may quit), false when
 *  none runs. Call it after describeHost() and before configure(); blocks at most a second. */
export declare function forwardToRunningInstance(url: string): boolean;
/** Registers the app as the user's handler of the scheme; throws a
 *  URLSchemeRegistrationFailure. */
export declare function registerURLScheme(registration: URLSchemeRegistration): void;
/** Removes what registerURLScheme() wrote; throws as it does. */
export declare function unregisterURLScheme(registration: URLSchemeRegistration): void;
