"""libnimbrel for Python: deep links, deferred deep links, events and short links.

Callbacks run on the thread that calls run_pending(), or in the asyncio loop given to
describe_host(loop=...). Everything else may be called from any thread.
"""

import asyncio
import atexit
import collections
import ctypes
import enum
import logging
import math
import numbers
import os
import pwd
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, Mapping, Optional, Sequence

from . import _capi

__all__ = [
    "DeepLink", "Error", "ErrorCode", "FlushResult", "LogLevel", "RegistrationError",
    "RegistrationErrorCode", "application_did_enter_background", "configure", "create_link",
    "create_link_async", "default_store_path", "describe_host", "flush",
    "forward_to_running_instance", "handle_universal_link", "handle_url", "on_deep_link",
    "on_deferred_deep_link", "register_url_scheme", "run_pending", "run_until",
    "set_tracking_enabled", "shutdown", "track", "unregister_url_scheme", "version",
]

_log = logging.getLogger("nimbrel")

# How long the exit handler gives the library to deliver or store what is left.
_EXIT_TIMEOUT = 1.5


class FlushResult(enum.Enum):
    """What flush() and shutdown() achieved; the names are those of the C++ FlushResult."""
    delivered = 1
    stored = 2
    timedOut = 3
    notConfigured = 4


class LogLevel(enum.IntEnum):
    info = 1
    error = 2


class ErrorCode(enum.IntEnum):
    """Why create_link() failed."""
    notConfigured = 1
    invalidResponse = 2
    invalidURL = 3
    server = 4
    transport = 5
    json = 6
    internal = 7


class Error(Exception):
    """A failed create_link(): `code` (an ErrorCode), the C++ error's `domain` and
    `domain_value`, and the `message` to show."""

    def __init__(self, code, domain, domain_value, message):
        super().__init__(message)
        try:
            self.code = ErrorCode(code)
        except ValueError:
            self.code = code
        self.domain = domain
        self.domain_value = domain_value
        self.message = message


class RegistrationErrorCode(enum.IntEnum):
    """Why register_url_scheme() was refused."""
    invalidScheme = 1
    invalidApplicationName = 2
    invalidCommand = 3
    invalidDesktopEntryId = 4
    unsupportedPlatform = 5


_REGISTRATION_MESSAGES = {
    RegistrationErrorCode.invalidScheme: "유효하지 않은 URL 스킴",
    RegistrationErrorCode.invalidApplicationName: "유효하지 않은 앱 이름",
    RegistrationErrorCode.invalidCommand: "유효하지 않은 실행 명령",
    RegistrationErrorCode.invalidDesktopEntryId: "유효하지 않은 데스크톱 항목 이름",
    RegistrationErrorCode.unsupportedPlatform: "이 플랫폼에서는 아직 등록할 수 없습니다",
}


class RegistrationError(ValueError):
    """A URL-scheme registration the library refused: `code` (a RegistrationErrorCode) and the
    library's `message`. A file that could not be written raises OSError instead."""

    def __init__(self, code):
        self.code = RegistrationErrorCode(code)
        self.message = _REGISTRATION_MESSAGES[self.code]
        super().__init__(self.message)


@dataclass(frozen=True)
class DeepLink:
    """Where a resolved link, or a first launch's deferred match, points inside the app."""
    path: str
    params: Dict[str, str] = field(default_factory=dict)
    short_code: Optional[str] = None


# ---- State ------------------------------------------------------------------------------------

_lock = threading.RLock()
_lib = None
_host = None           # the described nimbrel_host; the library keeps pointing into it
_loop = None           # the asyncio loop steps go to, or None: the pending queue
_pending = collections.deque()
_pending_ready = threading.Condition(threading.Lock())
_pump_thread = None    # the thread that runs steps when there is no loop
# Every ctypes callback object the library may still call. The library keeps the function
# pointer until it is replaced (link callbacks) or for the process (the host's), so these are
# never dropped; a completion is dropped once it has run.
_keep = {}
_completions = {}
_next_completion = 0
_shut_down = False


def _library():
    global _lib, _track_named, _track_packed
    with _lock:
        if _lib is None:
            lib = _capi.load()
            # Function objects of their own, without argtypes (see track()).
            _track_named, _track_packed = lib["nimbrel_track"], lib["nimbrel_track_packed"]
            _track_named.restype = None
            _lib = lib
        return _lib


def _text(pointer, length):
    if not pointer:
        return None
    return ctypes.string_at(pointer, length).decode("utf-8", "replace")


def _bytes(value, what):
    if isinstance(value, str):
        return value.encode("utf-8")
    raise TypeError("%s must be str, not %s" % (what, type(value).__name__))


def _callable(callback, what):
    if callback is not None and not callable(callback):
        raise TypeError("%s must be callable or None, not %s" % (what, type(callback).__name__))


def _report(what):
    """A callback of the application raised: say so, and carry on."""
    _log.exception("nimbrel: the %s raised", what)


# A SystemExit or KeyboardInterrupt that the application's code raised inside a callback cannot
# cross the library's C frames: it is kept here, by thread, and raised again where the call into
# the library that ran the callback returns (run_pending(), the asyncio loop, or the call that
# wrote a log line on the caller's thread). On one of the library's own threads (a log line it
# wrote itself) no call of the application's returns: there it is logged like any exception.
_escaped = {}


def _caught(what):
    """In a callback's `except BaseException`: reports an Exception, keeps anything else."""
    error = sys.exc_info()[1]
    if isinstance(error, Exception) or isinstance(threading.current_thread(),
                                                  threading._DummyThread):
        _report(what)
    else:
        _escaped.setdefault(threading.get_ident(), error)


def _raise_escaped():
    error = _escaped.pop(threading.get_ident(), None)
    if error is not None:
        raise error


def _returned(result):
    """What a call into the library returned, once a callback it ran has not ended it."""
    if _escaped:
        _raise_escaped()
    return result


# ---- The main thread --------------------------------------------------------------------------

def _run_step(step):
    _library().nimbrel_step_run(step)
    if _escaped:
        _raise_escaped()  # the application's SystemExit or KeyboardInterrupt


def _dispatch(_, step):
    # Called on any of the library's threads. A step that is never run keeps a library task
    # waiting, so a loop that is closed or gone sends it to the pending queue instead.
    loop = _loop
    if loop is not None:
        try:
            loop.call_soon_threadsafe(_run_step, step)
            return
        except RuntimeError:
            pass
    with _pending_ready:
        _pending.append(step)
        _pending_ready.notify_all()


def run_pending(timeout=0.0):
    """Runs the library's steps (callbacks, completions) queued for the main thread, on this
    thread. When none is queued, waits up to `timeout` seconds for one. Returns how many ran.
    With describe_host(loop=...), steps go to that loop instead and this finds none."""
    global _pump_thread
    _ensure_host()
    _pump_thread = threading.get_ident()
    deadline = time.monotonic() + max(timeout, 0.0)
    with _pending_ready:
        while not _pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return 0
            _pending_ready.wait(left)
        steps = list(_pending)
        _pending.clear()
    for i, step in enumerate(steps):
        try:
            _run_step(step)
        except BaseException:
            # A callback's SystemExit or KeyboardInterrupt ends this run; the steps after it
            # stay queued, first, for the next one.
            with _pending_ready:
                _pending.extendleft(reversed(steps[i + 1:]))
            raise
    return len(steps)


def run_until(condition, timeout):
    """Runs steps on this thread until condition() is true or `timeout` seconds pass. Returns
    whether it holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        left = deadline - time.monotonic()
        if left <= 0:
            return bool(condition())
        run_pending(min(left, 0.1))
    return True


# ---- The host ---------------------------------------------------------------------------------

def _application_name():
    """The application's name: its main script's, or its package's for `python -m`."""
    main = sys.modules.get("__main__")
    script = getattr(main, "__file__", None) or (sys.argv[0] if sys.argv else "")
    folder, file = os.path.split(os.path.abspath(script)) if script else ("", "")
    stem = os.path.splitext(file)[0]
    if stem == "__main__":  # python -m package: the package's folder names it
        stem = os.path.basename(folder)
    if stem and stem not in ("-c", "-"):
        return stem
    return "python-nimbrel"  # an interactive session has no application of its own


def default_store_path():
    """$XDG_DATA_HOME/<application>/nimbrel.sqlite (else ~/.local/share/...): one store per
    application, never one shared by every program the interpreter runs."""
    base = os.environ.get("XDG_DATA_HOME", "")
    if not base.startswith("/"):  # a relative value is invalid, as the library has it
        home = os.environ.get("HOME") or pwd.getpwuid(os.getuid()).pw_dir
        base = os.path.join(home, ".local", "share")
    return os.path.join(base, _application_name(), "nimbrel.sqlite")


def _set_text(host, name, value):
    if value is not None:
        encoded = _bytes(value, name)
        setattr(host, name, encoded)
        setattr(host, name + "_length", len(encoded))


def describe_host(service_base_url=None, store_path=None, os_name=None, os_version=None,
                  model=None, screen_width=0, screen_height=0, log_handler=None,
                  minimum_log_level=LogLevel.info, loop=None, single_instance=False):
    """Describes the host; call it once, before anything else. Returns False (the library writes
    why) when the host was already described or the library already used.

    single_instance: desktop apps; configure() makes this process the app's running instance
    for its store, which takes the links that later launches forward_to_running_instance().

    loop: an asyncio loop that runs callbacks and steps; None: run_pending() runs them.
    log_handler(level, line): receives each library line instead of standard output, on
    whatever thread wrote it.
    """
    global _host, _loop, _pump_thread
    _callable(log_handler, "log_handler")
    lib = _library()
    with _lock:
        if _host is not None:
            # The library refuses it and writes the line the C++ interface writes.
            return _returned(bool(lib.nimbrel_describe_host(ctypes.byref(_host))))
        host = _capi.Host()
        host.struct_size = ctypes.sizeof(_capi.Host)
        dispatch = _capi.DISPATCH(_dispatch)
        _keep["dispatch"] = dispatch
        host.dispatch = dispatch
        _set_text(host, "store_path", store_path if store_path is not None
                  else default_store_path())
        _set_text(host, "service_base_url", service_base_url)
        _set_text(host, "os_name", os_name)
        _set_text(host, "os_version", os_version)
        _set_text(host, "model", model)
        host.screen_width = float(screen_width)
        host.screen_height = float(screen_height)
        host.minimum_log_level = int(minimum_log_level)
        host.single_instance = 1 if single_instance else 0
        if log_handler is not None:
            def logged(_, level, line, length):
                try:
                    log_handler(LogLevel(level), _text(line, length))
                except BaseException:
                    _caught("log handler")
            _keep["log"] = _capi.LOG(logged)
            host.log_handler = _keep["log"]
        _loop = loop
        _pump_thread = threading.get_ident()
        described = bool(lib.nimbrel_describe_host(ctypes.byref(host)))
        # Kept even when refused: a refused description may still have been read from.
        _host = host
        if described:
            atexit.register(_at_exit)
    return _returned(described)


def _ensure_host():
    """Every call that may open the store describes the host first, so that an application
    that never calls describe_host() still gets its own store and its callbacks on its thread."""
    if _host is None:
        with _lock:
            if _host is None:
                describe_host()
    return _lib


def _at_exit():
    # The library's own exit handler runs after the interpreter is gone; whatever it would
    # still call back into (a log handler, the dispatcher) must be stopped while it is alive.
    if not _shut_down:
        shutdown(_EXIT_TIMEOUT)


# ---- Configuration and links ------------------------------------------------------------------

def configure(api_key):
    """Configures the library with the service's API key; only the first call has an effect."""
    encoded = _bytes(api_key, "api_key")
    _returned(_ensure_host().nimbrel_configure(encoded, len(encoded)))


def _link_value(pointer):
    link = pointer.contents
    params = {}
    if link.params:
        pairs = ctypes.cast(link.params, ctypes.POINTER(_capi.OutKeyValue))
        for i in range(link.param_count):
            pair = pairs[i]
            params[_text(pair.key, pair.key_length)] = _text(pair.value, pair.value_length)
    return DeepLink(path=_text(link.path, link.path_length) or "", params=params,
                    short_code=_text(link.short_code, link.short_code_length))


def _register(slot, register, callback):
    _callable(callback, "callback")
    lib = _library()
    if callback is None:
        with _lock:
            register(_capi.DEEP_LINK(), None)
            if slot in _keep:
                _keep.setdefault("replaced", []).append(_keep.pop(slot))
        return

    def called(_, link):
        try:
            callback(_link_value(link))
        except BaseException:
            _caught(slot.replace("_", " ") + " callback")

    function = _capi.DEEP_LINK(called)
    with _lock:
        register(function, None)
        # The one replaced stays alive: a step of it may already be on its way.
        if slot in _keep:
            _keep.setdefault("replaced", []).append(_keep[slot])
        _keep[slot] = function


def on_deep_link(callback):
    """callback(DeepLink) for each resolved link, on the main thread; None removes it."""
    _register("deep_link", _library().nimbrel_on_deep_link, callback)
    return callback


def on_deferred_deep_link(callback):
    """callback(DeepLink) for a first launch's deferred deep link, on the main thread."""
    _register("deferred_deep_link", _library().nimbrel_on_deferred_deep_link, callback)
    return callback


def handle_url(url):
    """Hands over a URL that opened the app. True when it is a /c/<code> link now resolving;
    its "fp" is kept for the first launch's deferred match, also before configure()."""
    encoded = _bytes(url, "url")
    return _returned(bool(_ensure_host().nimbrel_handle_url(encoded, len(encoded))))


def handle_universal_link(webpage_url, activity_type=None):
    """Hands over a universal link (an activity opened from the web page `webpage_url`)."""
    url = None if webpage_url is None else _bytes(webpage_url, "webpage_url")
    kind = None if activity_type is None else _bytes(activity_type, "activity_type")
    return _returned(bool(_ensure_host().nimbrel_handle_universal_link(
        kind, 0 if kind is None else len(kind), url, 0 if url is None else len(url))))


# ---- Events -----------------------------------------------------------------------------------

def _pairs(data, what):
    """A C array of the mapping's pairs (None: NULL); the array keeps its bytes alive."""
    if data is None:
        return None, 0
    if not isinstance(data, Mapping):
        raise TypeError("%s must be a mapping of str to str, not %s" % (what,
                                                                      type(data).__name__))
    array = (_capi.KeyValue * len(data))()
    for item, (key, value) in zip(array, data.items()):
        k, v = _bytes(key, what + " key"), _bytes(value, what + " value")
        item.key, item.key_length, item.value, item.value_length = k, len(k), v, len(v)
    return array, len(data)


# track() calls the library without argtypes, which would convert each argument on every call
# (as much again as the library's own recording): bytes pass as char*, ints as C ints, and
# nimbrel_track's sizes as the c_size_t objects made here once, for all but long names.
_track_named = _track_packed = None
_SIZES = tuple(ctypes.c_size_t(size) for size in range(256))


def track(name, data=None):
    """Records an event; `data` a mapping of str to str, or None for an event without data."""
    if _host is None:
        _ensure_host()
    if type(data) is dict and data:
        # One buffer for nimbrel_track_packed, made by one join: the name, the keys, then the
        # values. A string with a NUL of its own splits it wrongly: the library refuses it
        # (0), and the general form takes the strings.
        try:
            text = "\0".join([name, *data, *data.values()]).encode()
        except (TypeError, UnicodeError):
            pass  # not all str, or not all encodable: the general form says which
        else:
            # Its length and count are C ints, which Python ints pass as; one of 2 GiB would
            # not fit (nor is it an event: the library takes 32 KiB at most).
            length = len(text)
            if length < 0x80000000 and _track_packed(text, length, len(data)):
                if _escaped:
                    _raise_escaped()
                return
    elif data is None and type(name) is str:
        encoded = name.encode()
        try:
            length = _SIZES[len(encoded)]
        except IndexError:
            length = ctypes.c_size_t(len(encoded))
        _track_named(encoded, length, None, _SIZES[0])
        if _escaped:
            _raise_escaped()
        return
    encoded = _bytes(name, "name")
    array, count = _pairs(data, "data")
    _returned(_lib.nimbrel_track(encoded, len(encoded), array, count))


def application_did_enter_background():
    """The application moved to the background: queued events are sent and saved."""
    _returned(_ensure_host().nimbrel_application_did_enter_background())


def _milliseconds(timeout):
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError("timeout must be a number of seconds, not %s" % type(timeout).__name__)
    if math.isnan(timeout):
        raise ValueError("timeout must be a number of seconds, not NaN")
    return max(0, min(round(float(timeout) * 1000) if math.isfinite(timeout) else 2 ** 63 - 1,
                      2 ** 63 - 1))


def flush(timeout):
    """Sends every event recorded so far and waits at most `timeout` seconds until the service
    has them (delivered), or failing that until they are stored (stored)."""
    milliseconds = _milliseconds(timeout)
    return _returned(FlushResult(_ensure_host().nimbrel_flush(milliseconds)))


def shutdown(timeout):
    """flush(timeout), then stops the library; later calls are refused."""
    global _shut_down
    milliseconds = _milliseconds(timeout)
    result = FlushResult(_ensure_host().nimbrel_shutdown(milliseconds))
    _shut_down = True
    return _returned(result)


def set_tracking_enabled(enabled):
    """Consent: while False nothing is recorded or sent. Kept across launches."""
    _returned(_ensure_host().nimbrel_set_tracking_enabled(1 if enabled else 0))


def version():
    """The loaded library's version, "1.1.0"."""
    return _library().nimbrel_version().decode()


# ---- Desktop apps -----------------------------------------------------------------------------

def forward_to_running_instance(url):
    """Hands `url` (the link this launch was started with) to the app's running instance (a
    process described with single_instance=True and configured), which handles it as
    handle_url() would, on its main thread. True once it took the link: this process may quit.
    False when none runs (or it refused the link): carry on and handle it yourself. Call it
    after describe_host() and before configure(); waits at most a second."""
    encoded = _bytes(url, "url")
    return _returned(bool(_ensure_host().nimbrel_forward_to_running_instance(encoded,
                                                                          len(encoded))))


def _registration(register, scheme, application_name, command, desktop_entry_id):
    if isinstance(command, (str, bytes)) or not isinstance(command, Sequence):
        raise TypeError("command must be a sequence of str, not %s" % type(command).__name__)
    arguments = [_bytes(argument, "command argument") for argument in command]
    if any(b"\0" in argument for argument in arguments):
        # C ends the argument at the NUL: refused as the library refuses control characters.
        raise RegistrationError(RegistrationErrorCode.invalidCommand)
    registration = _capi.Registration()
    registration.struct_size = ctypes.sizeof(_capi.Registration)
    for member, value in (("scheme", scheme), ("application_name", application_name),
                          ("desktop_entry_id", desktop_entry_id)):
        _set_text(registration, member, value)
    array = (ctypes.c_char_p * max(1, len(arguments)))(*arguments)
    registration.command = array
    registration.command_count = len(arguments)
    result = register(ctypes.byref(registration))
    if result > 0:
        raise RegistrationError(result)
    if result < 0:
        raise OSError(-result, os.strerror(-result))


def register_url_scheme(scheme, application_name, command, desktop_entry_id=None):
    """Registers the app as the current user's handler of `scheme` links (Linux: a desktop
    entry in $XDG_DATA_HOME/applications and the default in $XDG_CONFIG_HOME/mimeapps.list);
    `command` is the program and its arguments, the link appended. Registering again replaces
    it. Raises RegistrationError when the library refuses it, OSError when its files cannot be
    written."""
    _registration(_library().nimbrel_register_url_scheme, scheme, application_name, command,
                  desktop_entry_id)


def unregister_url_scheme(scheme, application_name, command, desktop_entry_id=None):
    """Removes what register_url_scheme() wrote for the same scheme and entry; raises as it
    does."""
    _registration(_library().nimbrel_unregister_url_scheme, scheme, application_name, command,
                  desktop_entry_id)


# ---- Link creation ----------------------------------------------------------------------------

def _start_link(path, data, campaign, done):
    """Starts a link creation; done(url, error) runs on the main thread."""
    global _next_completion
    lib = _ensure_host()
    encoded = _bytes(path, "path")
    array, count = _pairs(data, "data")
    tag = None if campaign is None else _bytes(campaign, "campaign")
    with _lock:
        _next_completion += 1
        key = _next_completion

    def completed(_, url, length, error):
        _completions.pop(key, None)  # the library calls each completion once
        try:
            if error:
                e = error.contents
                done(None, Error(e.code, _text(e.domain, e.domain_length), e.domain_value,
                                 _text(e.message, e.message_length)))
            else:
                done(_text(url, length), None)
        except BaseException:
            _caught("link completion")

    function = _capi.CREATED(completed)
    _completions[key] = function
    _returned(lib.nimbrel_create_link(encoded, len(encoded), array, count, tag,
                                      0 if tag is None else len(tag), function, None))


def create_link(path, data=None, campaign=None, timeout=None):
    """Asks the service for a short link to `path` and returns its URL; raises Error.

    Blocks. On the thread that runs steps it runs them itself while it waits; elsewhere the
    main thread (run_pending() or the loop) must be running. `timeout` in seconds (None: no
    limit) raises TimeoutError.
    """
    _ensure_host()
    if _loop is not None and _loop.is_running() and _in_loop_thread(_loop):
        raise RuntimeError("create_link() would block the loop that completes it; "
                           "await create_link_async() there")
    result = []
    finished = threading.Event()

    def done(url, error):
        result.append((url, error))
        finished.set()

    _start_link(path, data, campaign, done)
    deadline = None if timeout is None else time.monotonic() + timeout
    while not finished.is_set():
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            raise TimeoutError("create_link: no answer within %s s" % timeout)
        slice_ = 0.1 if left is None else min(left, 0.1)
        if _loop is None and _pump_thread == threading.get_ident():
            run_pending(slice_)
        else:
            finished.wait(slice_)
    url, error = result[0]
    if error is not None:
        raise error
    return url


def _in_loop_thread(loop):
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


async def create_link_async(path, data=None, campaign=None):
    """create_link() for asyncio: awaits the short URL without blocking the loop."""
    loop = asyncio.get_running_loop()
    future = loop.create_future()

    def settle(url, error):
        if future.done():
            return
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(url)

    def done(url, error):
        if _in_loop_thread(loop):
            settle(url, error)
        else:
            loop.call_soon_threadsafe(settle, url, error)

    _start_link(path, data, campaign, done)
    return await future
