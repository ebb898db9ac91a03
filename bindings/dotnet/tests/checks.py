"""The .NET binding's checks beyond the story, each a run of NimbrelStory.exe:

    checks.py <nimbrel-emulator> <mono> <NimbrelStory.exe> misuse|exit|register|desktop

misuse: null arguments refused. exit: a process that delivered everything ends right after Main
returns. register: the URL scheme in private XDG folders. desktop: a running instance, then a
later launch that forwards a link to it, which reaches the instance's DeepLink handler.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

# The story's driver starts the emulator the same way.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tests", "capi"))
from run_story import start_emulator  # noqa: E402

DEADLINE = 60


def fail(message):
    print("checks: " + message, file=sys.stderr)
    sys.exit(1)


def run(story, *arguments, env=None):
    done = subprocess.run(story + list(arguments), stdout=subprocess.PIPE, text=True, env=env,
                          timeout=DEADLINE)
    sys.stdout.write(done.stdout)
    return done


def check(name, story, emulator_binary, folder):
    env = dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"),
               XDG_CONFIG_HOME=os.path.join(folder, "config"),
               XDG_RUNTIME_DIR=os.path.join(folder, "runtime"))
    for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700)
    if name in ("misuse", "register"):
        if run(story, name, env=env).returncode != 0:
            fail(name + " failed")
        return
    emulator, service = start_emulator(emulator_binary, folder)
    try:
        store = os.path.join(folder, "app.sqlite")
        if name == "exit":
            process = subprocess.Popen(story + ["exit", service, store], stdout=subprocess.PIPE,
                                       text=True, env=env)
            returned = None
            for line in process.stdout:
                if line.strip() == "returning":
                    returned = time.monotonic()
            code = process.wait(timeout=DEADLINE)
            if code != 0 or returned is None:
                fail("exit: exit %d, returned %s" % (code, returned))
            # Before, the runtime waited out the bridge's 1 s poll at every exit.
            lasted = time.monotonic() - returned
            print("exit: ended %.3f s after Main returned" % lasted)
            if lasted > 0.5:
                fail("exit: the process lived on %.3f s after Main returned" % lasted)
            return
        instance = subprocess.Popen(story + ["instance", service, store], stdout=subprocess.PIPE,
                                    text=True, env=env)
        short_url = None
        for line in instance.stdout:
            sys.stdout.write(line)
            found = re.match(r"short_url (\S+)$", line.strip())
            if found:
                short_url = found.group(1)
                break
        if short_url is None:
            fail("desktop: the instance created no link (exit %s)" % instance.wait(DEADLINE))
        code = short_url.rsplit("/", 1)[1]
        forwarded = run(story, "forward", service, store, "myapp://open/c/" + code, env=env)
        if forwarded.returncode != 0 or "taken True" not in forwarded.stdout:
            fail("desktop: the running instance did not take the link")
        rest = instance.stdout.read()
        sys.stdout.write(rest)
        if instance.wait(timeout=DEADLINE) != 0:
            fail("desktop: the instance failed")
        if "forwarded /products/77 " + code not in rest:
            fail("desktop: the instance's DeepLink handler did not get the link")
    finally:
        emulator.terminate()
        emulator.wait(timeout=DEADLINE)


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    emulator_binary, mono, story_exe, name = argv[1:]
    with tempfile.TemporaryDirectory(prefix="nimbrel-dotnet-") as folder:
        check(name, [mono, story_exe], emulator_binary, folder)
    print("checks: %s ok" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
