"""Desktop links: the URL scheme registered in private XDG folders, and a link that a later
launch forwards to the running instance, which gets it in its deep-link callback."""

import errno
import os
import textwrap

import pytest

COMMAND = ["/usr/bin/python3", "/opt/myapp/app.py"]

REGISTER_APP = """
import os, sys
import nimbrel

kwargs = eval(sys.argv[1])
entry = os.path.join(os.environ["XDG_DATA_HOME"], "applications", "myapp-url-handler.desktop")
try:
    nimbrel.register_url_scheme(**kwargs)
    print("registered", os.path.exists(entry))
    nimbrel.unregister_url_scheme(**kwargs)
    print("unregistered", os.path.exists(entry))
except nimbrel.RegistrationError as error:
    print("RegistrationError", error.code.name, error.message)
except OSError as error:
    print("OSError", error.errno)
"""

# (scheme, application name, command, entry id), and what the program printed last.
REGISTRATIONS = [
    ("registered and removed", dict(scheme="myapp", application_name="My App", command=COMMAND),
     "unregistered False"),
    ("a scheme that starts with a digit",
     dict(scheme="2fa", application_name="My App", command=COMMAND),
     "RegistrationError invalidScheme 유효하지 않은 URL 스킴"),
    ("no command", dict(scheme="myapp", application_name="My App", command=[]),
     "RegistrationError invalidCommand 유효하지 않은 실행 명령"),
    ("a NUL in the command",
     dict(scheme="myapp", application_name="My App", command=["/bin/my\0app"]),
     "RegistrationError invalidCommand 유효하지 않은 실행 명령"),
    ("an entry id with a slash", dict(scheme="myapp", application_name="My App",
                                      command=COMMAND, desktop_entry_id="../escape"),
     "RegistrationError invalidDesktopEntryId 유효하지 않은 데스크톱 항목 이름"),
    ("a data folder that is a file", dict(scheme="myapp", application_name="My App",
                                          command=COMMAND),
     "OSError %d" % errno.ENOTDIR),
]


@pytest.mark.parametrize("kwargs, last", [row[1:] for row in REGISTRATIONS],
                         ids=[row[0] for row in REGISTRATIONS])
def test_the_url_scheme_is_registered_or_refused(kwargs, last, run_app, tmp_path):
    app = tmp_path / "register_app.py"
    app.write_text(REGISTER_APP)
    data, config = tmp_path / "data", tmp_path / "config"
    config.mkdir()
    if last.startswith("OSError"):
        data.write_text("")  # mkdir under it fails
    run_app.env.update(XDG_DATA_HOME=str(data), XDG_CONFIG_HOME=str(config))
    process = run_app([str(app), repr(kwargs)])
    assert process.returncode == 0, process.stderr
    # The library's own lines (the registration's) are on standard output too.
    lines = [line for line in process.stdout.splitlines() if not line.startswith("[Nimbrel]")]
    assert lines[-1] == last, process.stdout
    if last.startswith("unregistered"):
        assert lines == ["registered True", "unregistered False"]


INSTANCE_APP = """
import sys
import nimbrel

service, store = sys.argv[1:]
got = []
assert nimbrel.describe_host(service_base_url=service, store_path=store, single_instance=True,
                             log_handler=lambda level, line: None)
nimbrel.on_deep_link(got.append)
nimbrel.configure("py-story-key")  # from here on this process is the running instance
print("short_url", nimbrel.create_link("/products/77", timeout=20), flush=True)
assert nimbrel.run_until(lambda: got, 30), "no forwarded link"
print("forwarded", got[0].path, got[0].short_code, flush=True)
print(nimbrel.shutdown(5).name)
"""
FORWARD_APP = """
import sys
import nimbrel

service, store, url = sys.argv[1:]
assert nimbrel.describe_host(service_base_url=service, store_path=store, single_instance=True,
                             log_handler=lambda level, line: None)
print("taken", nimbrel.forward_to_running_instance(url))
"""


def test_a_forwarded_link_reaches_the_running_instance(run_app, service, tmp_path):
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    run_app.env.update(XDG_RUNTIME_DIR=str(runtime))
    store = str(tmp_path / "app.sqlite")
    (tmp_path / "instance_app.py").write_text(INSTANCE_APP)
    (tmp_path / "forward_app.py").write_text(FORWARD_APP)
    # No instance yet: the link stays with this launch.
    alone = run_app([str(tmp_path / "forward_app.py"), service.url, store, "myapp://open/c/X"])
    assert alone.stdout.split()[-2:] == ["taken", "False"], alone.stderr
    instance = run_app.start([str(tmp_path / "instance_app.py"), service.url, store])
    try:
        word, short_url = instance.stdout.readline().split()
        assert word == "short_url", short_url
        code = short_url.rsplit("/", 1)[1]
        later = run_app([str(tmp_path / "forward_app.py"), service.url, store,
                         "myapp://open/c/" + code])
        assert later.returncode == 0, later.stderr
        assert later.stdout.split()[-2:] == ["taken", "True"]
        rest = instance.stdout.read().splitlines()
        assert instance.wait(timeout=60) == 0
    finally:
        if instance.poll() is None:
            instance.kill()
    assert rest == ["forwarded /products/77 " + code, "delivered"]
