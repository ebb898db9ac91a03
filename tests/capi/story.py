"""The library's story told in Python through the C interface, with ctypes only.

    story.py <libnimbrel.so> share <service> <store>
    story.py <libnimbrel.so> open <service> <store> <app link> <short url>

The same two processes as story.c (run_story.py drives both), but the main thread runs the
library's own main loop instead of a dispatcher of its own.
"""

import ctypes
import sys
import threading
import time

NUL_TERMINATED = ctypes.c_size_t(-1).value
FLUSH_DELIVERED, FLUSH_STORED, FLUSH_TIMED_OUT, FLUSH_NOT_CONFIGURED = 1, 2, 3, 4
ERROR_NOT_CONFIGURED = 1

API_KEY = "capi-story-key"


class KeyValue(ctypes.Structure):
    _fields_ = [("key", ctypes.c_void_p), ("key_length", ctypes.c_size_t),
                ("value", ctypes.c_void_p), ("value_length", ctypes.c_size_t)]


class DeepLink(ctypes.Structure):
    _fields_ = [("path", ctypes.c_void_p), ("path_length", ctypes.c_size_t),
                ("short_code", ctypes.c_void_p), ("short_code_length", ctypes.c_size_t),
                ("params", ctypes.POINTER(KeyValue)), ("param_count", ctypes.c_size_t)]


class Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int),
                ("domain", ctypes.c_void_p), ("domain_length", ctypes.c_size_t),
                ("domain_value", ctypes.c_int),
                ("message", ctypes.c_void_p), ("message_length", ctypes.c_size_t),
                ("detail", ctypes.c_void_p), ("detail_length", ctypes.c_size_t)]


DISPATCH = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
LOG = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t)


class Host(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t),
                ("dispatch", DISPATCH), ("dispatch_user_data", ctypes.c_void_p),
                ("store_path", ctypes.c_char_p), ("store_path_length", ctypes.c_size_t),
                ("screen_width", ctypes.c_double), ("screen_height", ctypes.c_double),
                ("log_handler", LOG), ("log_user_data", ctypes.c_void_p),
                ("minimum_log_level", ctypes.c_int),
                ("os_name", ctypes.c_char_p), ("os_name_length", ctypes.c_size_t),
                ("os_version", ctypes.c_char_p), ("os_version_length", ctypes.c_size_t),
                ("model", ctypes.c_char_p), ("model_length", ctypes.c_size_t),
                ("service_base_url", ctypes.c_char_p),
                ("service_base_url_length", ctypes.c_size_t)]


DEEP_LINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(DeepLink))
CREATED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                           ctypes.POINTER(Error))
CONDITION = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


def load(path):
    lib = ctypes.CDLL(path)
    signatures = {
        "nimbrel_describe_host": (ctypes.c_int, [ctypes.POINTER(Host)]),
        "nimbrel_configure": (None, [ctypes.c_char_p, ctypes.c_size_t]),
        "nimbrel_on_deep_link": (None, [DEEP_LINK, ctypes.c_void_p]),
        "nimbrel_on_deferred_deep_link": (None, [DEEP_LINK, ctypes.c_void_p]),
        "nimbrel_handle_url": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t]),
        "nimbrel_handle_universal_link": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t,
                                                         ctypes.c_char_p, ctypes.c_size_t]),
        "nimbrel_track": (None, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(KeyValue),
                                 ctypes.c_size_t]),
        "nimbrel_application_did_enter_background": (None, []),
        "nimbrel_flush": (ctypes.c_int, [ctypes.c_int64]),
        "nimbrel_shutdown": (ctypes.c_int, [ctypes.c_int64]),
        "nimbrel_set_tracking_enabled": (None, [ctypes.c_int]),
        "nimbrel_create_link": (None, [ctypes.c_char_p, ctypes.c_size_t,
                                       ctypes.POINTER(KeyValue), ctypes.c_size_t,
                                       ctypes.c_char_p, ctypes.c_size_t, CREATED,
                                       ctypes.c_void_p]),
        "nimbrel_main_loop_run_until": (ctypes.c_int, [CONDITION, ctypes.c_void_p,
                                                       ctypes.c_int64]),
        "nimbrel_version": (ctypes.c_char_p, []),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


def say(line):
    """One line for the driver, in one write: the library writes its own lines to the same
    standard output from its threads, and print() writes its pieces one by one when Python's
    output is unbuffered (PYTHONUNBUFFERED), so a library line could land inside ours."""
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def text(pointer, length):
    """The bytes of a (pointer, length) pair as str; checks the promised NUL after them."""
    if not pointer:
        return None
    raw = ctypes.string_at(pointer, length + 1)
    assert raw[-1:] == b"\0", raw
    return raw[:-1].decode("utf-8")


def key_values(pairs):
    """A C array of pairs; the encoded bytes are kept alive with it."""
    encoded = [(k.encode(), v.encode()) for k, v in pairs]
    array = (KeyValue * len(encoded))()
    for item, (k, v) in zip(array, encoded):
        item.key = ctypes.cast(ctypes.c_char_p(k), ctypes.c_void_p)
        item.key_length = len(k)
        item.value = ctypes.cast(ctypes.c_char_p(v), ctypes.c_void_p)
        item.value_length = len(v)
    return array, encoded


def link_value(link):
    link = link.contents
    params = {text(link.params[i].key, link.params[i].key_length):
              text(link.params[i].value, link.params[i].value_length)
              for i in range(link.param_count)}
    keys = [text(link.params[i].key, link.params[i].key_length)
            for i in range(link.param_count)]
    assert keys == sorted(keys), keys
    return (text(link.path, link.path_length), params,
            text(link.short_code, link.short_code_length))


class Story:
    def __init__(self, lib_path):
        self.lib = load(lib_path)
        self.main = threading.get_ident()
        self.callbacks = []  # ctypes callbacks must outlive every call into them
        assert self.lib.nimbrel_version().decode() != ""

    def keep(self, callback):
        self.callbacks.append(callback)
        return callback

    def run_until(self, condition, seconds):
        """Runs the main loop until condition() holds or `seconds` pass. In slices: the loop
        checks the condition after each step, and a thread of ours posts none."""
        check = self.keep(CONDITION(lambda _: 1 if condition() else 0))
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.lib.nimbrel_main_loop_run_until(check, None, 100) == 1:
                return True
        return bool(condition())

    def describe_host(self, service, store):
        # Zeroed: every default. The size is this layout's own, so that a library with more
        # members reads only these.
        self.host = Host()
        self.host.struct_size = ctypes.sizeof(Host)
        self.host.store_path = store.encode()
        self.host.store_path_length = NUL_TERMINATED
        self.host.service_base_url = service.encode()
        self.host.service_base_url_length = len(service.encode())
        self.host.os_name = b"PyOS"  # a name of the host's choosing
        self.host.os_name_length = NUL_TERMINATED
        assert self.lib.nimbrel_describe_host(ctypes.byref(self.host)) == 1
        assert self.lib.nimbrel_describe_host(ctypes.byref(self.host)) == 0

    def on_main_thread(self):
        assert threading.get_ident() == self.main, "a callback off the main thread"

    def share(self, service, store):
        self.describe_host(service, store)
        results = []

        def completed(_, url, url_length, error):
            self.on_main_thread()
            if error:
                e = error.contents
                results.append(("error", e.code, text(e.message, e.message_length),
                                text(e.domain, e.domain_length)))
            else:
                results.append(("url", text(url, url_length)))

        completion = self.keep(CREATED(completed))
        path = "/products/42".encode()
        self.lib.nimbrel_create_link(path, len(path), None, 0, None, 0, completion, None)
        assert self.run_until(lambda: len(results) == 1, 10)
        assert results[0] == ("error", ERROR_NOT_CONFIGURED, "SDK가 초기화되지 않았습니다",
                              "nimbrel.createLink"), results

        self.lib.nimbrel_configure(API_KEY.encode(), NUL_TERMINATED)
        data, _alive = key_values([("size", "L"), ("color", "red")])
        campaign = b"spring"
        self.lib.nimbrel_create_link(path, len(path), data, len(data), campaign, len(campaign),
                                     completion, None)
        assert self.run_until(lambda: len(results) == 2, 20)
        kind, url = results[1][0], results[1][1]
        assert kind == "url" and url.startswith(service + "/c/"), results
        say("short_url " + url)

    def open(self, service, store, app_link, short_url):
        self.describe_host(service, store)
        deferred, opened = [], []

        def on_deferred(_, link):
            self.on_main_thread()
            deferred.append(link_value(link))

        def on_link(_, link):
            self.on_main_thread()
            opened.append(link_value(link))

        self.lib.nimbrel_on_deferred_deep_link(self.keep(DEEP_LINK(on_deferred)), None)
        self.lib.nimbrel_on_deep_link(self.keep(DEEP_LINK(on_link)), None)
        self.lib.nimbrel_set_tracking_enabled(1)  # on by default: changes nothing

        # Before configure the link is held (resolved once configured) and its fp is kept for
        # the deferred match: the same click comes back through both callbacks.
        encoded = app_link.encode()
        assert self.lib.nimbrel_handle_url(encoded, len(encoded)) == 1
        self.lib.nimbrel_configure(API_KEY.encode(), len(API_KEY.encode()))
        assert self.run_until(lambda: deferred and opened, 20), "no deferred or opening link"
        assert opened[0][0] == "/products/42", opened
        opened.clear()
        path, params, click = deferred[0]
        assert (path, params) == ("/products/42", {"color": "red", "size": "L"}), deferred
        assert click, "the deferred link carries the click's identifier"

        assert self.lib.nimbrel_handle_universal_link(None, 0, short_url.encode(),
                                                      NUL_TERMINATED) == 1
        assert self.run_until(lambda: opened, 20), "the universal link did not resolve"
        assert opened[0] == ("/products/42", {"color": "red", "size": "L"},
                             short_url.rsplit("/", 1)[1]), opened

        data, _alive = key_values([("sku", "42"), ("price", "9.99")])
        self.lib.nimbrel_track(b"purchase", NUL_TERMINATED, data, len(data))
        self.lib.nimbrel_track(b"viewed", 6, None, 0)
        self.lib.nimbrel_application_did_enter_background()
        flushed = self.lib.nimbrel_flush(10000)
        names = {FLUSH_DELIVERED: "delivered", FLUSH_STORED: "stored",
                 FLUSH_TIMED_OUT: "timed_out", FLUSH_NOT_CONFIGURED: "not_configured"}
        say("flush " + names.get(flushed, "unknown"))
        assert flushed == FLUSH_DELIVERED, flushed

        # The main loop keeps running (the background move's delivery starts there) until the
        # driver has seen what it needs and closes standard input.
        ended = threading.Event()
        threading.Thread(target=lambda: (sys.stdin.read(), ended.set()), daemon=True).start()
        assert self.run_until(ended.is_set, 60), "the driver never closed standard input"

        assert self.lib.nimbrel_shutdown(5000) in names
        assert self.lib.nimbrel_shutdown(5000) == FLUSH_NOT_CONFIGURED, "a second shutdown"


def main(argv):
    if len(argv) == 5 and argv[2] == "share":
        Story(argv[1]).share(argv[3], argv[4])
    elif len(argv) == 7 and argv[2] == "open":
        Story(argv[1]).open(*argv[3:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
