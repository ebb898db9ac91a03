"""What a Python host relies on beyond the story: a store of its own, callbacks that may raise,
and the package's metadata matching the library it loads."""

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
