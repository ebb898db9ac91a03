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
import os
import pwd
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, Mapping, Optional

from . import _capi

__all__ = [
    "DeepLink", "Error", "ErrorCode", "FlushResult", "LogLevel", "application_did_enter_background",
    "configure", "create_link", "create_link_async", "default_store_path", "describe_host",
    "flush", "handle_universal_link", "handle_url", "on_deep_link", "on_deferred_deep_link",
    "run_pending", "run_until", "set_tracking_enabled", "shutdown", "track", "version",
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
    global _lib
    with _lock:
        if _lib is None:
            _lib = _capi.load()
        return _lib


def _text(pointer, length):
    if not pointer:
        return None
    return ctypes.string_at(pointer, length).decode("utf-8", "replace")


def _bytes(value, what):
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return value.encode("utf-8")
    raise TypeError("%s must be str, not %s" % (what, type(value).__name__))


def _report(what):
    """A callback of the application raised: say so, and carry on."""
    _log.exception("nimbrel: the %s raised", what)


# ---- The main thread --------------------------------------------------------------------------

def _run_step(step):
    try:
        _library().nimbrel_step_run(step)
    except BaseException:  # never out of a step: the loop running it must go on
        _report("step")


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
    for step in steps:
        _run_step(step)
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
                  minimum_log_level=LogLevel.info, loop=None):
    """Describes the host; call it once, before anything else. Returns False (the library writes
    why) when the host was already described or the library already used.

    loop: an asyncio loop that runs callbacks and steps; None: run_pending() runs them.
    log_handler(level, line): receives each library line instead of standard output, on
    whatever thread wrote it.
    """
    global _host, _loop, _pump_thread
    lib = _library()
    with _lock:
        if _host is not None:
            # The library refuses it and writes the line the C++ interface writes.
            return bool(lib.nimbrel_describe_host(ctypes.byref(_host)))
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
        if log_handler is not None:
            def logged(_, level, line, length):
                try:
                    log_handler(LogLevel(level), _text(line, length))
                except BaseException:
                    _report("log handler")
            _keep["log"] = _capi.LOG(logged)
            host.log_handler = _keep["log"]
        _loop = loop
        _pump_thread = threading.get_ident()
        described = bool(lib.nimbrel_describe_host(ctypes.byref(host)))
        # Kept even when refused: a refused description may still have been read from.
        _host = host
        if described:
            atexit.register(_at_exit)
        return described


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
    _ensure_host().nimbrel_configure(encoded, len(encoded))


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
            _report(slot.replace("_", " ") + " callback")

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
    return bool(_ensure_host().nimbrel_handle_url(encoded, len(encoded)))


def handle_universal_link(webpage_url, activity_type=None):
    """Hands over a universal link (an activity opened from the web page `webpage_url`)."""
    url = None if webpage_url is None else _bytes(webpage_url, "webpage_url")
    kind = None if activity_type is None else _bytes(activity_type, "activity_type")
    return bool(_ensure_host().nimbrel_handle_universal_link(
        kind, 0 if kind is None else len(kind), url, 0 if url is None else len(url)))


# ---- Events -----------------------------------------------------------------------------------

def _pairs(data, what):
    """A C array of the mapping's pairs (None: NULL); the array keeps its bytes alive."""
    if data is None:
        return None, 0
    if not isinstance(data, Mapping):
        raise TypeError("%s must be a mapping of str to str" % what)
    array = (_capi.KeyValue * len(data))()
    for item, (key, value) in zip(array, data.items()):
        k, v = _bytes(key, what + " key"), _bytes(value, what + " value")
        item.key, item.key_length, item.value, item.value_length = k, len(k), v, len(v)
    return array, len(data)


def track(name, data=None):
    """Records an event; `data` a mapping of str to str, or None for an event without data."""
    encoded = _bytes(name, "name")
    array, count = _pairs(data, "data")
    _ensure_host().nimbrel_track(encoded, len(encoded), array, count)


def application_did_enter_background():
    """The application moved to the background: queued events are sent and saved."""
    _ensure_host().nimbrel_application_did_enter_background()


def _milliseconds(timeout):
    return max(0, int(round(timeout * 1000)))


def flush(timeout):
    """Sends every event recorded so far and waits at most `timeout` seconds until the service
    has them (delivered), or failing that until they are stored (stored)."""
    return FlushResult(_ensure_host().nimbrel_flush(_milliseconds(timeout)))


def shutdown(timeout):
    """flush(timeout), then stops the library; later calls are refused."""
    global _shut_down
    result = FlushResult(_ensure_host().nimbrel_shutdown(_milliseconds(timeout)))
    _shut_down = True
    return result


def set_tracking_enabled(enabled):
    """Consent: while False nothing is recorded or sent. Kept across launches."""
    _ensure_host().nimbrel_set_tracking_enabled(1 if enabled else 0)


def version():
    """The loaded library's version, "1.1.0"."""
    return _library().nimbrel_version().decode()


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
            _report("link completion")

    function = _capi.CREATED(completed)
    _completions[key] = function
    lib.nimbrel_create_link(encoded, len(encoded), array, count, tag,
                            0 if tag is None else len(tag), function, None)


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
