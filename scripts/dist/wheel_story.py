"""The story through the installed nimbrel wheel, as tests/capi/run_story.py drives it:

    wheel_story.py share <service> <store>
    wheel_story.py open <service> <store> <app link> <short url>

"share" prints the short URL it created; "open" prints its flush's result, then waits for its
standard input to close before it shuts down. Both first print where the process loaded
libnimbrel from (/proc/self/maps) and fail unless it is the file inside the installed package.
"""

import os
import sys

import nimbrel

API_KEY = "capi-story-key"


def loaded_from_package():
    nimbrel.version()  # loads the library
    with open("/proc/self/maps") as maps:
        files = {line.split(None, 5)[5].strip() for line in maps
                 if line.rstrip().endswith("/libnimbrel.so.1")}
    expected = os.path.join(os.path.dirname(nimbrel.__file__), "libnimbrel.so.1")
    print("wheel: libnimbrel.so.1 loaded from %s" % ", ".join(sorted(files)), flush=True)
    if files != {expected}:
        sys.exit("wheel_story: libnimbrel is not the package's %s" % expected)


def share(service, store):
    nimbrel.describe_host(service_base_url=service, store_path=store, os_name="Linux")
    nimbrel.configure(API_KEY)
    url = nimbrel.create_link("/products/42", {"size": "L", "color": "red"}, campaign="spring",
                              timeout=20)
    print("short_url " + url, flush=True)
    nimbrel.shutdown(5)


def open_(service, store, app_link, short_url):
    nimbrel.describe_host(service_base_url=service, store_path=store, os_name="Linux")
    opened, deferred = [], []
    nimbrel.on_deep_link(opened.append)
    nimbrel.on_deferred_deep_link(deferred.append)
    nimbrel.handle_url(app_link)
    nimbrel.configure(API_KEY)
    if not nimbrel.run_until(lambda: deferred and opened, 20):
        sys.exit("wheel_story: no deferred deep link or opened link")
    nimbrel.handle_universal_link(short_url)
    if not nimbrel.run_until(lambda: len(opened) > 1, 20):
        sys.exit("wheel_story: the universal link never opened")
    nimbrel.track("purchase", {"sku": "42", "price": "9.99"})
    nimbrel.track("viewed")
    nimbrel.application_did_enter_background()
    print("flush " + nimbrel.flush(10).name, flush=True)
    sys.stdin.read()
    nimbrel.shutdown(5)


if __name__ == "__main__":
    loaded_from_package()
    {"share": share, "open": open_}[sys.argv[1]](*sys.argv[2:])
