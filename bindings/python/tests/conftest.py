"""Fixtures: the package installed the way an application installs it, and a fresh emulator.

NIMBREL_LIBRARY names the shared library and NIMBREL_EMULATOR the emulator (ctest sets both)."""

import html
import json
import os
import re
import shutil
import subprocess
import sys
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)
API_KEY = "py-story-key"


def required(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail("%s is not set (ctest sets it; see bindings/python/README.md)" % name)
    return value


@pytest.fixture(scope="session")
def site(tmp_path_factory):
    """`pip install --no-index` (the README's line) into a folder of its own, from a copy: the
    build would leave __pycache__ in the sources."""
    root = tmp_path_factory.mktemp("install")
    source = root / "source"
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    target = root / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-index", "--target",
                    str(target), str(source)], check=True,
                   env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1",
                            PIP_ROOT_USER_ACTION="ignore"))
    return target


@pytest.fixture
def run_app(site, tmp_path):
    """Runs a Python application with the installed package and the library; returns the
    finished process. `home` is its XDG_DATA_HOME."""
    library = required("NIMBREL_LIBRARY")
    home = tmp_path / "data"

    env = dict(os.environ, PYTHONPATH=str(site), NIMBREL_LIBRARY=library,
               XDG_DATA_HOME=str(home), PYTHONDONTWRITEBYTECODE="1")

    def run(arguments, cwd=None, timeout=60):
        return subprocess.run([sys.executable] + arguments, cwd=cwd or tmp_path, env=env,
                              capture_output=True, text=True, timeout=timeout)

    def start(arguments):
        """The same, left running: its standard output a pipe of lines."""
        return subprocess.Popen([sys.executable] + arguments, cwd=tmp_path, env=env,
                                stdout=subprocess.PIPE, text=True)

    run.home = home
    run.env = env
    run.start = start
    return run


class Service:
    def __init__(self, url):
        self.url = url

    def state(self):
        with urllib.request.urlopen(self.url + "/_emulator/state", timeout=10) as answer:
            return json.load(answer)

    def click(self, short_url):
        """GET the short link as a browser would: the page names the app link with its fp."""
        with urllib.request.urlopen(short_url, timeout=10) as page:
            body = page.read().decode()
        found = re.search(r'id="app-link" href="([^"]+)"', body)
        assert found, "no app link on the click page: " + body
        return html.unescape(found.group(1))


@pytest.fixture
def service(tmp_path):
    emulator = subprocess.Popen(
        [required("NIMBREL_EMULATOR"), "--port", "0", "--db", str(tmp_path / "service.sqlite"),
         "--api-key", API_KEY, "--quiet"], stdout=subprocess.PIPE, text=True)
    try:
        line = emulator.stdout.readline()  # its first line names its URL
        found = re.search(r"http://127\.0\.0\.1:\d+", line)
        assert found, "the emulator printed no URL: " + line
        yield Service(found.group(0))
    finally:
        emulator.terminate()
        emulator.wait(timeout=30)
