"""The library's story through the nimbrel package, against the emulator, in two installations
of one app: "share" creates a link, a browser clicks it, "open" is the first launch the click
leads to."""

import json
import os
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
STORY = os.path.join(HERE, "apps", "story_app.py")


def outcome(process):
    assert process.returncode == 0, "exit %d\n%s\n%s" % (process.returncode, process.stdout,
                                                         process.stderr)
    assert "Traceback" not in process.stderr, process.stderr
    return json.loads(process.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("mode", ["pending", "thread", "asyncio"])
def test_story(mode, run_app, service, tmp_path):
    shared = outcome(run_app([STORY, mode, "share", service.url, str(tmp_path / "a.sqlite")]))
    assert shared["before_configure"] == ["notConfigured", "nimbrel.createLink",
                                          "SDK가 초기화되지 않았습니다"]
    short_url = shared["short_url"]
    assert short_url.startswith(service.url + "/c/"), short_url
    code = short_url.rsplit("/", 1)[1]
    assert [(l["shortCode"], l["path"], l["data"], l["campaign"])
            for l in service.state()["links"]] == [
        (code, "/products/42", {"color": "red", "size": "L"}, "spring")]

    app_link = service.click(short_url)
    opened = outcome(run_app([STORY, mode, "open", service.url, str(tmp_path / "b.sqlite"),
                              app_link, short_url]))
    assert opened["misplaced"] == []
    assert opened["handled_early"] is True and opened["handled"] is True
    [(path, params, click)] = opened["deferred"]
    assert (path, params) == ("/products/42", {"color": "red", "size": "L"}) and click
    # The opening link (held until configure) and the short link: the same link twice.
    assert opened["opened"] == [["/products/42", {"color": "red", "size": "L"}, code]] * 2
    assert (opened["flush"], opened["shutdown"], opened["again"]) == (
        "delivered", "delivered", "notConfigured")
    # The log handler got the library's lines, with their levels, instead of standard output.
    assert ["info", "[Nimbrel] 디퍼드 딥링크 매칭 성공: /products/42"] in opened["lines"]

    record = service.state()
    named = lambda name: [e for e in record["events"] if e["name"] == name]
    # Each installation's first launch is an install.
    assert len(named("app.install")) == 2
    [purchase], [viewed] = named("purchase"), named("viewed")
    assert purchase["data"] == {"sku": "42", "price": "9.99"}
    assert viewed["data"] is None
    [clicked] = record["clicks"]
    assert any(i["id"] == clicked["install"] and i["matchedBy"] == "fp"
               for i in record["installs"] if i["isFirstLaunch"])
    assert sum(r["shortCode"] == code and r["matched"] for r in record["resolves"]) == 2
