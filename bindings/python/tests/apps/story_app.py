"""An application that tells the library's story through the nimbrel package, as one of two
installations (test_story.py drives both against the emulator):

    story_app.py <pending|thread|asyncio> share <service> <store>
    story_app.py <pending|thread|asyncio> open <service> <store> <app link> <short url>

"pending": the main thread runs nimbrel.run_pending(); "thread": a UI thread of the app runs it
while the story's calls come from the main thread; "asyncio": steps go to the running loop.
It prints one JSON object with what it saw and exits 0 when every promise held.
"""

import asyncio
import gc
import json
import sys
import threading

import nimbrel

API_KEY = "py-story-key"
WAIT = 20  # seconds for any one callback


class Seen:
    """What the callbacks saw, and whether each ran where it must."""

    def __init__(self, loop=None, main=None):
        self.main = main or threading.get_ident()
        self.loop = loop
        self.ready = threading.Condition()
        self.on_described = lambda: None
        self.misplaced = []
        self.lines = []
        self.deferred, self.opened = [], []
        self.changed = asyncio.Event() if loop is not None else None

    def saw(self):
        if self.changed is not None:
            self.changed.set()  # in the loop: the callbacks run there
        with self.ready:
            self.ready.notify_all()

    def until(self, condition):
        """Waits on a thread that runs no steps until a callback made condition() true."""
        with self.ready:
            return self.ready.wait_for(condition, WAIT)

    def check_place(self, what):
        if threading.get_ident() != self.main:
            self.misplaced.append(what + " off the main thread")
        if self.loop is not None:
            try:
                running = asyncio.get_running_loop()
            except RuntimeError:
                running = None
            if running is not self.loop:
                self.misplaced.append(what + " outside the loop")

    def log(self, level, line):  # any thread: only appends
        self.lines.append((level.name, line))


def describe(seen, service, store, loop=None):
    described = nimbrel.describe_host(service_base_url=service, store_path=store,
                                      os_name="PyOS", log_handler=seen.log, loop=loop)
    again = nimbrel.describe_host(service_base_url=service, store_path=store)
    assert (described, again) == (True, False), (described, again)
    seen.on_described()


def error_of(call):
    try:
        call()
    except nimbrel.Error as error:
        return [error.code.name, error.domain, error.message]
    raise AssertionError("no error")


def register(seen):
    # Lambdas nobody else holds: only the binding keeps them (and their ctypes objects) alive.
    def deferred(link):
        seen.check_place("deferred deep link")
        seen.deferred.append([link.path, link.params, link.short_code])
        seen.saw()

    def opened(link):
        seen.check_place("deep link")
        seen.opened.append([link.path, link.params, link.short_code])
        seen.saw()

    nimbrel.on_deferred_deep_link(deferred)
    nimbrel.on_deep_link(opened)
    del deferred, opened
    gc.collect()


def after_links(seen):
    nimbrel.track("purchase", {"sku": "42", "price": "9.99"})
    nimbrel.track("viewed")


def report(seen, **more):
    more.update(misplaced=seen.misplaced, lines=seen.lines, deferred=seen.deferred,
                opened=seen.opened)
    print(json.dumps(more, ensure_ascii=False), flush=True)


# ---- The main thread runs run_pending() ---------------------------------------------------------

def share_pending(service, store, seen=None):
    seen = seen or Seen()
    describe(seen, service, store)
    before = error_of(lambda: nimbrel.create_link("/products/42", timeout=WAIT))
    nimbrel.configure(API_KEY)
    url = nimbrel.create_link("/products/42", {"size": "L", "color": "red"}, "spring",
                              timeout=WAIT)
    report(seen, before_configure=before, short_url=url)


def open_pending(service, store, app_link, short_url, seen=None):
    seen = seen or Seen()
    wait = seen.until if seen.main != threading.get_ident() else (
        lambda condition: nimbrel.run_until(condition, WAIT))
    describe(seen, service, store)
    register(seen)
    nimbrel.set_tracking_enabled(True)  # on by default: changes nothing
    # Before configure: its fp is kept for the first launch, and the link itself is held and
    # resolved once configured.
    handled_early = nimbrel.handle_url(app_link)
    nimbrel.configure(API_KEY)
    assert wait(lambda: seen.deferred), "no deferred deep link"
    assert wait(lambda: seen.opened), "the opening link did not resolve"
    handled = nimbrel.handle_url(short_url)
    assert wait(lambda: len(seen.opened) == 2), "the link did not resolve"
    after_links(seen)
    flushed = nimbrel.flush(10)
    down = nimbrel.shutdown(5)
    report(seen, handled_early=handled_early, handled=handled, flush=flushed.name,
           shutdown=down.name, again=nimbrel.shutdown(5).name)


# ---- Steps go to an asyncio loop --------------------------------------------------------------

async def until(seen, condition):
    async def wait():
        while not condition():
            seen.changed.clear()
            await seen.changed.wait()  # the loop runs the library's steps meanwhile
    await asyncio.wait_for(wait(), WAIT)


async def share_asyncio(service, store):
    loop = asyncio.get_running_loop()
    seen = Seen(loop)
    describe(seen, service, store, loop)
    try:
        await nimbrel.create_link_async("/products/42")
        before = None
    except nimbrel.Error as error:
        before = [error.code.name, error.domain, error.message]
    nimbrel.configure(API_KEY)
    url = await nimbrel.create_link_async("/products/42", {"size": "L", "color": "red"},
                                          "spring")
    report(seen, before_configure=before, short_url=url)


async def open_asyncio(service, store, app_link, short_url):
    loop = asyncio.get_running_loop()
    seen = Seen(loop)
    describe(seen, service, store, loop)
    register(seen)
    handled_early = nimbrel.handle_url(app_link)
    nimbrel.configure(API_KEY)
    await until(seen, lambda: seen.deferred)
    await until(seen, lambda: seen.opened)
    handled = nimbrel.handle_url(short_url)
    await until(seen, lambda: len(seen.opened) == 2)
    after_links(seen)
    # Blocking calls belong off the loop; any thread may make them.
    flushed = await loop.run_in_executor(None, nimbrel.flush, 10)
    down = await loop.run_in_executor(None, nimbrel.shutdown, 5)
    report(seen, handled_early=handled_early, handled=handled, flush=flushed.name,
           shutdown=down.name, again=nimbrel.shutdown(5).name)


def ui_thread(described):
    """A UI thread that runs the library's steps once the host is described (its first
    run_pending() would otherwise describe the host itself, with the defaults)."""

    def run():
        described.wait()
        while True:
            nimbrel.run_pending(0.1)

    thread = threading.Thread(target=run, name="ui", daemon=True)
    thread.start()
    return thread.ident


def main(argv):
    mode, phase, arguments = argv[1], argv[2], argv[3:]
    stories = {"share": share_pending, "open": open_pending}
    if mode == "pending":
        stories[phase](*arguments)
    elif mode == "thread":
        described = threading.Event()
        seen = Seen(main=ui_thread(described))
        seen.on_described = described.set
        stories[phase](*arguments, seen=seen)
    else:
        asyncio.run({"share": share_asyncio, "open": open_asyncio}[phase](*arguments))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
