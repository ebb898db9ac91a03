"""What a Python host relies on beyond the story: a store of its own, callbacks that may raise,
and the package's metadata matching the library it loads."""

import json
import os
import sqlite3
import textwrap

import pytest

FP = "8480f6c11ec105cc3943c211cbc1152c"

# A link with an fp, handed over before configure: the library stores the fp (and so opens the
# store) without talking to any service.
DESCRIBED = """
import nimbrel
assert nimbrel.describe_host(service_base_url="http://127.0.0.1:9")
assert nimbrel.handle_url("myapp://open/c/Abc1234?fp={fp}")  # held until a configure
print(nimbrel.shutdown(1).name)
"""
IMPLICIT = """
import nimbrel
assert nimbrel.handle_url("myapp://open/c/Abc1234?fp={fp}")  # no describe_host() at all
print(nimbrel.shutdown(1).name)
"""


@pytest.mark.parametrize("launch, files, application", [
    (["my_shop_app.py"], {"my_shop_app.py": DESCRIBED}, "my_shop_app"),
    (["-m", "shopapp"], {"shopapp/__init__.py": "", "shopapp/__main__.py": DESCRIBED},
     "shopapp"),
    (["bare_app.py"], {"bare_app.py": IMPLICIT}, "bare_app"),
], ids=["script", "module", "undescribed"])
def test_the_default_store_is_named_after_the_application(launch, files, application,
                                                          run_app, tmp_path):
    for name, body in files.items():
        path = tmp_path / "app" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(body.format(fp=FP)))
    process = run_app(launch, cwd=tmp_path / "app")
    assert process.returncode == 0, process.stderr
    assert process.stdout.split()[-1] == "notConfigured"
    assert sorted(os.listdir(run_app.home)) == [application]
    store = run_app.home / application / "nimbrel.sqlite"
    with sqlite3.connect(store) as db:
        kept = dict(db.execute("SELECT key, value FROM kv"))
    assert FP in str(kept.get("com.nimbrel.sdk.pending_fp")), kept


def test_a_raising_callback_never_crashes_the_host(run_app, service, tmp_path):
    app = tmp_path / "raising_app.py"
    app.write_text(textwrap.dedent("""
        import logging
        import sys
        import nimbrel

        lines, got, failed, reported = [], [], [], []

        class Collect(logging.Handler):
            def emit(self, record):
                reported.append(record.exc_info[0].__name__)

        logging.getLogger("nimbrel").addHandler(Collect())

        def log(level, line):
            lines.append(line)
            raise ValueError("the log handler fails")

        def broken(link):
            failed.append(link.path)
            raise RuntimeError("the link callback fails")

        assert nimbrel.describe_host(service_base_url=sys.argv[1], store_path=sys.argv[2],
                                     log_handler=log)
        nimbrel.on_deep_link(broken)
        nimbrel.configure("py-story-key")
        short_url = nimbrel.create_link("/products/42", timeout=20)
        assert nimbrel.handle_url(short_url)
        assert nimbrel.run_until(lambda: failed, 20)
        nimbrel.on_deep_link(got.append)
        assert nimbrel.handle_url(short_url)
        assert nimbrel.run_until(lambda: got, 20)
        nimbrel.track("after_the_failures")
        print(nimbrel.flush(10).name, got[0].path, len(lines) > 0)
        print(sorted(set(reported)))
    """))
    process = run_app([str(app), service.url, str(tmp_path / "store.sqlite")])
    assert process.returncode == 0, process.stderr
    flushed, reported = process.stdout.splitlines()[-2:]
    assert flushed.split() == ["delivered", "/products/42", "True"]
    # Each failure reaches the "nimbrel" logger with its exception, and the host carried on.
    assert reported == "['RuntimeError', 'ValueError']"
    assert [e["name"] for e in service.state()["events"]].count("after_the_failures") == 1


def test_the_package_is_the_version_of_the_library(run_app):
    process = run_app(["-c", "import importlib.metadata, nimbrel; "
                             "print(importlib.metadata.version('nimbrel'), nimbrel.version())"])
    assert process.returncode == 0, process.stderr
    package, library = process.stdout.split()
    assert package == library


def test_an_event_recorded_just_before_exit_reaches_the_service(run_app, service, tmp_path):
    # No flush, no shutdown: the package's exit handler has the library deliver it while the
    # interpreter is still alive.
    app = tmp_path / "quick_exit_app.py"
    app.write_text(textwrap.dedent("""
        import sys
        import nimbrel

        assert nimbrel.describe_host(service_base_url=sys.argv[1], store_path=sys.argv[2])
        nimbrel.configure("py-story-key")
        nimbrel.track("left_at_exit", {"screen": "checkout"})
    """))
    process = run_app([str(app), service.url, str(tmp_path / "store.sqlite")])
    assert process.returncode == 0, process.stderr
    assert "Traceback" not in process.stderr, process.stderr
    left = [e for e in service.state()["events"] if e["name"] == "left_at_exit"]
    assert [e["data"] for e in left] == [{"screen": "checkout"}]


def printed(process):
    """The last line the program printed itself (the library's own lines are on standard
    output too where no log handler takes them)."""
    return [line for line in process.stdout.splitlines() if not line.startswith("[Nimbrel]")][-1]


# Misuse, and the application's own way out of a callback. Each row is a program, its exit
# code and the last line it printed.
MISUSE = [
    ("bytes as the name", 'nimbrel.track(b"viewed")', 0,
     "TypeError: name must be str, not bytes"),
    ("bytes as the key", 'nimbrel.configure(b"key")', 0,
     "TypeError: api_key must be str, not bytes"),
    ("bytes in the data", 'nimbrel.track("viewed", {b"screen": "home"})', 0,
     "TypeError: data key must be str, not bytes"),
    ("a number in the data", 'nimbrel.track("viewed", {"screen": 3})', 0,
     "TypeError: data value must be str, not int"),
    ("text as the timeout", 'nimbrel.flush("abc")', 0,
     "TypeError: timeout must be a number of seconds, not str"),
    ("NaN as the timeout", 'nimbrel.shutdown(float("nan"))', 0,
     "ValueError: timeout must be a number of seconds, not NaN"),
    ("a number as the callback", "nimbrel.on_deep_link(42)", 0,
     "TypeError: callback must be callable or None, not int"),
    ("a number as the log handler", "nimbrel.describe_host(log_handler=42)", 0,
     "TypeError: log_handler must be callable or None, not int"),
]
MISUSE_APP = """
import sys
import nimbrel
try:
    {call}
    print("accepted")
except Exception as error:
    print("%s: %s" % (type(error).__name__, error))
"""


@pytest.mark.parametrize("call, code, last", [row[1:] for row in MISUSE],
                         ids=[row[0] for row in MISUSE])
def test_misuse_is_refused_at_the_call(call, code, last, run_app):
    process = run_app(["-c", MISUSE_APP.format(call=call)])
    assert (process.returncode, printed(process)) == (code, last), process.stderr


# The log handler runs on the caller's thread for the line that track() writes before
# configure; a link callback runs in run_until(). SystemExit ends the program there, and
# KeyboardInterrupt comes out of that call, as from any Python code that call ran.
ESCAPES = [
    ("exit in the log handler", "log", "sys.exit(7)", 7, "recorded"),
    ("interrupt in the log handler", "log", "raise KeyboardInterrupt", 0, "interrupted, then on"),
    ("exit in the link callback", "link", "sys.exit(9)", 9, "resolving"),
    ("interrupt in the link callback", "link", "raise KeyboardInterrupt", 0,
     "interrupted, then on"),
]
ESCAPE_APP = """
import sys
import nimbrel

service, store, where = sys.argv[1:]
armed, got = [True], []

def escape(*_):
    if armed[0]:
        armed[0] = False
        {escape}

nimbrel.describe_host(service_base_url=service, store_path=store,
                      log_handler=escape if where == "log" else None)
try:
    if where == "log":
        print("recorded", flush=True)
        nimbrel.track("before_configure")  # its error line reaches the handler here
    else:
        nimbrel.on_deep_link(escape)
        nimbrel.configure("py-story-key")
        short_url = nimbrel.create_link("/products/42", timeout=20)
        print("resolving", flush=True)
        assert nimbrel.handle_url(short_url)
        nimbrel.run_until(lambda: False, 20)
    print("not ended")
except KeyboardInterrupt:
    # The program goes on: the library too.
    nimbrel.on_deep_link(got.append)
    nimbrel.configure("py-story-key")
    short_url = nimbrel.create_link("/products/43", timeout=20)
    assert nimbrel.handle_url(short_url) and nimbrel.run_until(lambda: got, 20)
    print("interrupted, then on")
"""


@pytest.mark.parametrize("where, escape, code, last", [row[1:] for row in ESCAPES],
                         ids=[row[0] for row in ESCAPES])
def test_exit_and_interrupt_leave_a_callback(where, escape, code, last, run_app, service,
                                             tmp_path):
    app = tmp_path / "escaping_app.py"
    app.write_text(ESCAPE_APP.format(escape=escape))
    process = run_app([str(app), service.url, str(tmp_path / "store.sqlite"), where])
    assert "Traceback" not in process.stderr, process.stderr
    assert (process.returncode, printed(process)) == (code, last), (process.stdout,
                                                                    process.stderr)


# Event data in every form track() lays out: a dict of str in one buffer, text that is not
# ASCII, a NUL inside a value (which the buffer cannot hold: the general form), long names and
# values (sizes made per call), many pairs, a dict subclass, empty, none. Each event is flushed
# alone, so that the service keeps its data.
EVENTS = [
    ("short", "purchase", {"sku": "42", "price": "9.99", "currency": "EUR"}),
    ("not ASCII", "구매", {"상품": "마흔둘", "emoji": "\U0001f600"}),
    ("a NUL inside", "nul", {"k": "a\0b"}),
    ("a long value", "long", {"url": "https://example.com/" + "x" * 100}),
    ("a long name", "n" * 63, {"k": "v"}),
    ("63 bytes", "edge", {"k" * 63: "v" * 63}),
    ("17 pairs", "many", {"k%02d" % i: str(i) for i in range(17)}),
    ("empty", "empty", {}),
    ("no data", "bare", None),
    ("a long name without data", "n" * 300, None),
    ("a long value among others", "long_value", {"a": "1", "url": "x" * 300}),
]
EVENTS_APP = """
import collections, json, sys
import nimbrel

nimbrel.describe_host(service_base_url=sys.argv[1], store_path=sys.argv[2],
                      log_handler=lambda level, line: None)
nimbrel.configure("py-story-key")
assert nimbrel.flush(10).name == "delivered"
for name, data in json.loads(sys.argv[3]):
    nimbrel.track(name, data)
    if name == "purchase":  # a subclass of dict: the general form
        nimbrel.track("ordered", collections.OrderedDict(data))
    assert nimbrel.flush(10).name == "delivered", name
print("sent")
"""


def test_event_data_reaches_the_service_as_given(run_app, service, tmp_path):
    events = [(name, data) for _, name, data in EVENTS]
    app = tmp_path / "events_app.py"
    app.write_text(EVENTS_APP)
    process = run_app([str(app), service.url, str(tmp_path / "store.sqlite"),
                       json.dumps(events)])
    assert (process.returncode, printed(process)) == (0, "sent"), process.stderr
    received = [(e["name"], e["data"]) for e in service.state()["events"]
                if not e["name"].startswith("app.")]
    expected = []
    for name, data in events:
        expected.append((name, data))
        if name == "purchase":
            expected.append(("ordered", data))
    assert received == expected
