"""Runs a story program (story.c or story.py) against a fresh nimbrel-emulator and checks what
the service received.

    run_story.py <nimbrel-emulator> <program> [<argument>...]

The program runs twice, as two installations of one app: "share" creates a link; the driver
clicks it like a browser would; "open" is launched by the click page's app link, and after it
reports its flush the driver checks the service's record, then lets it end.
"""

import html
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

API_KEY = "capi-story-key"
DEADLINE = 30  # seconds for any one wait


def fail(message):
    print("run_story: " + message, file=sys.stderr)
    sys.exit(1)


def start_emulator(binary, folder):
    emulator = subprocess.Popen(
        [binary, "--port", "0", "--db", os.path.join(folder, "service.sqlite"),
         "--api-key", API_KEY, "--quiet"],
        stdout=subprocess.PIPE, text=True)
    # Its first line names the URL it listens on.
    line = emulator.stdout.readline()
    found = re.search(r"http://127\.0\.0\.1:\d+", line)
    if not found:
        emulator.kill()
        fail("the emulator printed no URL: " + line)
    return emulator, found.group(0)


def state(service):
    with urllib.request.urlopen(service + "/_emulator/state", timeout=10) as answer:
        return json.load(answer)


def click(short_url):
    """GET the short link as a browser would: the page names the app link with its fp."""
    with urllib.request.urlopen(short_url, timeout=10) as page:
        body = page.read().decode()
    found = re.search(r'id="app-link" href="([^"]+)"', body)
    if not found:
        fail("no app link on the click page: " + body)
    return html.unescape(found.group(1))


def received_everything(record, code):
    events = record["events"]
    named = lambda name: [e for e in events if e["name"] == name]
    purchase, viewed = named("purchase"), named("viewed")
    if len(purchase) != 1 or len(viewed) != 1 or not named("app.install"):
        return False
    # A batch carries no event data; a single event does.
    if not purchase[0]["batch"] and purchase[0]["data"] != {"sku": "42", "price": "9.99"}:
        fail("the purchase's data: " + json.dumps(purchase))
    if viewed[0]["data"] is not None:
        fail("viewed has data: " + json.dumps(viewed))
    # "app.deeplink" is recorded once the link callback has returned, which may be after the
    # background move took the queue: never twice, but not necessarily in this delivery.
    deeplinks = named("app.deeplink")
    if len(deeplinks) > 1 or any(not e["batch"] and e["data"] != {"short_code": code}
                                 for e in deeplinks):
        fail("app.deeplink: " + json.dumps(deeplinks))
    return True


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    emulator_binary, program = argv[1], argv[2:]
    with tempfile.TemporaryDirectory(prefix="nimbrel-story-") as folder:
        emulator, service = start_emulator(emulator_binary, folder)
        try:
            return story(program, service, folder)
        finally:
            emulator.terminate()
            emulator.wait(timeout=DEADLINE)


def story(program, service, folder):
    shared = subprocess.run(program + ["share", service, os.path.join(folder, "a.sqlite")],
                            stdout=subprocess.PIPE, text=True, timeout=DEADLINE * 2)
    found = re.search(r"^short_url (\S+)$", shared.stdout, re.M)
    if shared.returncode != 0 or not found:
        fail("share: exit %d, output:\n%s" % (shared.returncode, shared.stdout))
    short_url = found.group(1)
    code = short_url.rsplit("/", 1)[1]

    links = state(service)["links"]
    if [(l["shortCode"], l["path"], l["data"], l["campaign"]) for l in links] != [
            (code, "/products/42", {"color": "red", "size": "L"}, "spring")]:
        fail("the created link: " + json.dumps(links))

    app_link = click(short_url)
    opened = subprocess.Popen(
        program + ["open", service, os.path.join(folder, "b.sqlite"), app_link, short_url],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    flush = None
    for line in opened.stdout:
        sys.stdout.write(line)
        if line.startswith("flush "):
            flush = line.split()[1]
            break
    if flush is None:
        opened.wait(timeout=DEADLINE)
        fail("open ended (exit %s) before it flushed" % opened.returncode)

    # A flush that reports "delivered" has put everything at the service before it returned;
    # otherwise the background move's delivery is on its way.
    deadline = time.monotonic() + (0 if flush == "delivered" else DEADLINE)
    while True:
        record = state(service)
        if received_everything(record, code):
            break
        if time.monotonic() >= deadline:
            fail("after flush %s the service has: %s" % (flush, json.dumps(record["events"])))
        time.sleep(0.05)  # polling the service until the deadline

    installs = [i for i in record["installs"] if i["isFirstLaunch"]]
    clicks = record["clicks"]
    if len(clicks) != 1 or clicks[0]["install"] is None or not any(
            i["id"] == clicks[0]["install"] and i["matchedBy"] == "fp" for i in installs):
        fail("the click did not become the deferred match: " + json.dumps(record))
    # The opening link (held until configure) and the universal link: one resolution each.
    if sum(r["shortCode"] == code and r["matched"] for r in record["resolves"]) != 2:
        fail("the links' resolutions: " + json.dumps(record["resolves"]))

    opened.stdin.close()
    if opened.wait(timeout=DEADLINE) != 0:
        fail("open: exit %d" % opened.returncode)
    print("story: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
