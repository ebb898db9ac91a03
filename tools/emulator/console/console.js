// The emulator console: polls the emulator's JSON views and shows them, one page per table.
// Everything the emulator received came from outside: it is only ever put in as text
// (textContent, createTextNode), never as markup.
"use strict";

const POLL_MS = 1000;

// --- small DOM helpers -------------------------------------------------------------------

function el(tag, className, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function badge(text, kind) {
  return el("span", kind ? "badge " + kind : "badge", text);
}

function time(seconds) {
  const d = new Date(seconds * 1000);
  const node = el("span", "mono", d.toLocaleTimeString([], { hour12: false }));
  node.title = d.toISOString();
  return node;
}

// A string map as key=value chips; anything else as compact JSON.
function data(value) {
  if (value === null || value === undefined) return el("span", "muted", "none");
  if (typeof value !== "object" || Array.isArray(value)) return el("code", null, JSON.stringify(value));
  const keys = Object.keys(value);
  if (keys.length === 0) return el("span", "muted", "{}");
  const box = el("span", "data");
  for (const k of keys) {
    const v = value[k];
    box.append(el("span", "kv", el("span", "k", k), "=",
                  el("span", "v", typeof v === "string" ? v : JSON.stringify(v))));
  }
  return box;
}

function short(text, n) {
  return text.length > n ? text.slice(0, n) + "…" : text;
}

async function getJson(path) {
  const res = await fetch(path, { cache: "no-store" });
  if (!res.ok) throw new Error(path + ": HTTP " + res.status);
  return res.json();
}

async function postJson(path, body) {
  const res = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  let answer = {};
  try { answer = await res.json(); } catch (e) { /* an empty or non-JSON refusal */ }
  if (!res.ok) throw new Error(answer.error || "HTTP " + res.status);
  return answer;
}

// --- rows of each table ------------------------------------------------------------------

// Who a delivery came from: the launch seen on its connection, or (a guess, and said so) the
// latest launch from the same address and User-Agent.
function launch(e) {
  if (e.launch === null) return el("span", "small muted", "launch unknown");
  const d = e.launchDevice || {};
  const kind = e.launchFirst ? "first launch #" : "open #";
  const node = el("span", "small", (e.launchBy === "connection" ? "from " : "likely from ") +
                  kind + e.launch + " (" + [d.os, d.device_model].filter(Boolean).join(" ") + ")");
  node.title = e.launchBy === "connection" ? "sent on the connection of that launch"
                                           : "the latest launch from the same address and User-Agent";
  return node;
}

const render = {
  requests(r) {
    const failed = r.status >= 400;
    const answer = el("span", null, badge(String(r.status), failed ? "bad" : "ok"));
    if (r.armedFailure) answer.append(" ", badge("armed failure", "warn"));
    const key = r.key === null ? el("span", "muted", "none")
              : r.key === "" ? el("span", "muted", "empty") : el("code", null, r.key + "…");
    const row = [String(r.id), time(r.receivedAt),
                 el("span", null, el("span", "small", r.method + " "), el("code", null, r.path)),
                 answer, key, r.size.toLocaleString("en") + " B"];
    row.rowClass = failed ? "refused" : null;
    return row;
  },
  links(l) {
    const url = el("a", "mono", l.shortUrl);
    url.href = l.shortUrl;
    url.target = "_blank";
    url.rel = "noopener noreferrer";
    const click = el("button", "link", "click as…");
    click.type = "button";
    click.addEventListener("click", () => {
      const form = document.getElementById("click-link");
      form.elements.shortCode.value = l.shortCode;
      form.elements.shortCode.focus();
    });
    return [time(l.createdAt), url, el("span", null, el("code", null, l.path), " ", data(l.data)),
            l.campaign === null ? el("span", "muted", "none") : l.campaign,
            String(l.clicks), String(l.installs), click];
  },
  clicks(c) {
    const device = el("span", null,
                      [c.os || "OS unknown", c.language || "language unknown", c.model]
                        .filter(Boolean).join(", "));
    if (c.userAgent) {
      device.append(el("br"), el("span", "small", short(c.userAgent, 80)));
      device.title = c.userAgent;
    }
    device.append(el("br"), el("span", "small", "from " + c.remoteAddress));
    const m = c.match || {};
    const state = m.state === "matched" ? badge("matched by " + m.by, "ok")
                : m.state === "waiting" ? badge("waiting", "warn") : badge("not matched", "bad");
    const fp = el("span", "mono", short(c.fp, 12));
    fp.title = c.fp;
    const link = el("span", null, el("code", null, c.shortCode), el("br"),
                    el("span", "small mono app-link", c.appLink));
    return [String(c.id), time(c.clickedAt), link, device, fp,
            el("span", null, state, " ", el("span", "small", m.reason || ""))];
  },
  installs(i) {
    const d = i.deviceInfo || {};
    const device = el("span", null, [d.os, d.os_version, d.device_model].filter(Boolean).join(" "),
                      el("br"),
                      el("span", "small", [d.language, d.country,
                                           d.screen_width + "×" + d.screen_height].join(" · ")));
    let matched;
    if (!i.isFirstLaunch) {
      matched = el("span", "muted", "later open: no match asked");
    } else if (i.click === null) {
      matched = el("span", null, badge("no match", "bad"), " ",
                   el("span", "small", "no unused click with its fp, nor one from this device " +
                                       "within the window"));
    } else {
      matched = el("span", null, badge("click #" + i.click + " by " + i.matchedBy, "ok"), " ",
                   el("code", null, i.path || ""), " ", el("span", "small", i.shortCode || ""));
    }
    const fp = el("span", "mono", i.fp ? short(i.fp, 12) : "none");
    if (i.fp) fp.title = i.fp;
    return [String(i.id), time(i.openedAt),
            i.isFirstLaunch ? badge("first launch") : badge("open"), device, fp, matched];
  },
  events(e, previous) {
    // A delivery's events are shown together; its header cell only on its first row.
    const first = !previous || previous.delivery !== e.delivery;
    const delivery = first
      ? el("span", null, badge(e.batch ? "batch of " + e.size : "single"), " ",
           el("span", "small", "#" + e.delivery), el("br"), launch(e))
      : el("span", "small", "″");
    const name = el("span", null, el("span", "name", e.name));
    if (e.againOf !== null) {
      const again = badge("again, first as #" + e.againOf, "warn");
      again.title = "the same name and data came in an earlier delivery from the same launch";
      name.append(" ", again);
    }
    const row = [String(e.id), time(e.receivedAt), delivery, name,
                 e.linkId ? String(e.linkId) : el("span", "muted", "–"), data(e.data)];
    row.group = first;
    return row;
  },
  resolves(r) {
    return [String(r.id), time(r.resolvedAt), el("code", null, r.shortCode),
            r.matched ? badge("matched", "ok") : badge("no such link", "bad")];
  },
};

// --- one pageable table ------------------------------------------------------------------

class View {
  constructor(section) {
    this.name = section.id;
    this.section = section;
    this.body = section.querySelector("tbody");
    this.pager = section.querySelector(".pager");
    this.totalText = section.querySelector(".total");
    this.limit = Number(section.dataset.limit) || 50;
    this.cursors = [];  // "before" ids of the pages above the one shown; empty: the newest
    this.filter = "";
    this.lastText = "";
    this.seenMax = null;
  }

  before() {
    return this.cursors.length ? this.cursors[this.cursors.length - 1] : 0;
  }

  async refresh() {
    const q = new URLSearchParams({ limit: String(this.limit) });
    if (this.before()) q.set("before", String(this.before()));
    if (this.filter) q.set("name", this.filter);
    const page = await getJson("/_emulator/" + this.name + "?" + q);
    const text = JSON.stringify(page);
    if (text === this.lastText) return;
    this.lastText = text;
    this.show(page);
  }

  show(page) {
    // The first view carries more rows than a section shows.
    if (page.items.length > this.limit) page = { ...page, items: page.items.slice(0, this.limit) };
    const rows = [];
    const columns = this.section.querySelectorAll("thead th").length;
    let previous = null;
    let maxId = 0;
    for (const item of page.items) {
      const cells = render[this.name](item, previous);
      const tr = el("tr", cells.group && previous ? "group" : null);
      for (const cell of cells) tr.append(el("td", null, cell));
      if (cells.rowClass) tr.classList.add(cells.rowClass);
      tr.dataset.id = String(item.id);
      if (this.seenMax !== null && item.id > this.seenMax) tr.classList.add("new");
      rows.push(tr);
      previous = item;
      maxId = Math.max(maxId, item.id);
    }
    if (rows.length === 0) {
      const td = el("td", "empty", this.filter ? "nothing matches the filter" : "nothing yet");
      td.colSpan = columns;
      rows.push(el("tr", null, td));
    }
    if (!this.before()) {
      // Ids start over after a clear; then everything shown is new again.
      this.seenMax = this.seenMax !== null && maxId < this.seenMax ? maxId
                                                                    : Math.max(this.seenMax || 0, maxId);
    }
    this.body.replaceChildren(...rows);
    this.items = page.items;
    this.total = page.total;
    this.totalText.textContent = "(" + page.total.toLocaleString("en") +
                                 (this.filter ? " matching" : "") + ")";
    this.showPager();
  }

  showPager() {
    const pages = Math.max(1, Math.ceil(this.total / this.limit));
    if (pages === 1 && !this.cursors.length) {
      this.pager.replaceChildren();
      return;
    }
    const button = (label, enabled, onClick) => {
      const b = el("button", "plain", label);
      b.type = "button";
      b.disabled = !enabled;
      b.addEventListener("click", () => { onClick(); this.reload(); });
      return b;
    };
    const older = this.items.length === this.limit;
    this.pager.replaceChildren(
      button("newest", this.cursors.length > 0, () => { this.cursors = []; }),
      button("‹ newer", this.cursors.length > 0, () => { this.cursors.pop(); }),
      el("span", "muted", "page " + (this.cursors.length + 1) + " of " + pages +
                          (this.cursors.length ? " (held while you read)" : " (live)")),
      button("older ›", older, () => {
        this.cursors.push(this.items[this.items.length - 1].id);
      }));
  }

  reload() {
    this.lastText = "";
    this.refresh().catch(showOffline);
  }
}

// --- polling -----------------------------------------------------------------------------

const views = Array.from(document.querySelectorAll("section[id]"), (s) => new View(s));
let seen = "";
let paused = false;

function showOffline(error) {
  const live = document.getElementById("live");
  live.textContent = "emulator unreachable, retrying";
  live.className = "badge bad";
  live.title = String(error);
}

function showSummary(s) {
  document.getElementById("origin").textContent = s.url;
  const live = document.getElementById("live");
  live.textContent = paused ? "paused" : "live";
  live.className = paused ? "badge warn" : "badge ok";
  live.title = "";
  const c = Object.fromEntries(Object.entries(s.counts).map(([k, n]) => [k, n.toLocaleString("en")]));
  document.getElementById("counts").textContent =
    `${c.requests} requests (${c.refused} refused) · ${c.links} links · ${c.clicks} clicks · ` +
    `${c.installs} launches · ${c.deliveries} deliveries · ${c.events} events · ` +
    `${c.resolves} resolutions`;
  const list = document.getElementById("failures");
  list.replaceChildren(...s.failures.map((f) => {
    const cancel = el("button", "link", "cancel");
    cancel.type = "button";
    cancel.addEventListener("click", () => {
      postJson("/_emulator/failures", { path: f.path, count: 0, status: f.status })
        .then(poll, showOffline);
    });
    return el("li", null, el("code", null, f.path), ` → ${f.status}: ${f.remaining} left, ` +
                          `${f.served} served `, cancel);
  }));
}

let clicksShownAt = 0;

async function poll() {
  const s = await getJson("/_emulator/summary");
  showSummary(s);
  const stamp = s.instance + ":" + s.version;
  if (stamp !== seen) {
    seen = stamp;
    await Promise.all(views.map((v) => v.refresh()));
    clicksShownAt = Date.now();
  } else if (Date.now() - clicksShownAt > 15000) {
    // A click's explanation ages with the clock (its device window closes).
    await views.find((v) => v.name === "clicks").refresh();
    clicksShownAt = Date.now();
  }
  const codes = document.getElementById("codes");
  const links = views.find((v) => v.name === "links");
  if (links && links.items) {
    codes.replaceChildren(...links.items.map((l) => {
      const o = el("option");
      o.value = l.shortCode;
      o.label = l.path;
      return o;
    }));
  }
}

async function loop() {
  try {
    if (!paused) await poll();
  } catch (error) {
    showOffline(error);
  }
  setTimeout(loop, POLL_MS);
}

document.getElementById("pause").addEventListener("change", (e) => {
  paused = e.target.checked;
  document.getElementById("live").textContent = paused ? "paused" : "live";
  document.getElementById("live").className = paused ? "badge warn" : "badge ok";
});

let filterTimer = 0;
document.getElementById("event-filter").addEventListener("input", (e) => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => {
    const events = views.find((v) => v.name === "events");
    events.filter = e.target.value;
    events.cursors = [];
    events.reload();
  }, 200);
});

// --- test actions ------------------------------------------------------------------------

function parseLines(text) {
  const out = {};
  for (const line of text.split("\n")) {
    const trimmed = line.trim();
    if (!trimmed) continue;
    const eq = trimmed.indexOf("=");
    if (eq <= 0) throw new Error("data line without key=value: " + trimmed);
    out[trimmed.slice(0, eq).trim()] = trimmed.slice(eq + 1).trim();
  }
  return out;
}

function action(id, run) {
  const form = document.getElementById(id);
  const result = form.querySelector("output.result");
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    result.className = "result";
    result.textContent = "…";
    try {
      const shown = await run(form.elements, form);
      result.replaceChildren(...[].concat(shown));
      await poll();
    } catch (error) {
      result.className = "result error";
      result.textContent = error.message;
    }
  });
}

action("create-link", async (f) => {
  const body = { path: f.path.value, data: parseLines(f.data.value) };
  if (f.campaign.value) body.campaign = f.campaign.value;
  const made = await postJson("/_emulator/links", body);
  document.getElementById("click-link").elements.shortCode.value = made.shortCode;
  return ["created ", el("code", null, made.shortUrl)];
});

const presets = {
  ios: { os: "iOS", model: "iPhone15,2" },
  android: { os: "Android", model: "Pixel 8" },
  linux: { os: "Linux", model: "" },
  windows: { os: "Windows", model: "" },
  macos: { os: "macOS", model: "" },
};

function browserOs() {
  const ua = navigator.userAgent;
  if (/iPhone|iPad|iPod/.test(ua)) return "iOS";
  if (/Android/.test(ua)) return "Android";
  if (/Windows/.test(ua)) return "Windows";
  if (/Mac OS X|Macintosh/.test(ua)) return "macOS";
  if (/Linux/.test(ua)) return "Linux";
  return "";
}

function applyPreset() {
  const f = document.getElementById("click-link").elements;
  const p = presets[f.preset.value] || { os: browserOs(), model: "" };
  f.os.value = p.os;
  f.model.value = p.model;
  if (!f.language.value) f.language.value = navigator.language || "en";
}

document.querySelector("#click-link select[name=preset]").addEventListener("change", applyPreset);
applyPreset();

action("click-link", async (f) => {
  const body = { shortCode: f.shortCode.value.trim(), os: f.os.value, language: f.language.value,
                 model: f.model.value };
  if (f.preset.value === "browser") body.userAgent = navigator.userAgent;
  const click = await postJson("/_emulator/clicks", body);
  return ["clicked; the app opens with ", el("code", null, click.appLink),
          el("br"), el("span", "small", "or, without it, a first launch from this device matches " +
                                       "within the window")];
});

action("fail-next", async (f) => {
  const count = Number(f.count.value);
  const status = Number(f.status.value);
  await postJson("/_emulator/failures", { path: f.path.value, count, status });
  return `the next ${count} request(s) of ${f.path.value} get ${status}`;
});

let clearArmed = 0;
action("clear-state", async (f, form) => {
  const button = form.querySelector("button");
  // Two presses, so that a stray click does not wipe a session (no dialog: it would block).
  if (!clearArmed) {
    button.textContent = "Press again to clear";
    clearArmed = setTimeout(() => {
      clearArmed = 0;
      button.textContent = "Clear everything";
    }, 4000);
    return "";
  }
  clearTimeout(clearArmed);
  clearArmed = 0;
  button.textContent = "Clear everything";
  await postJson("/_emulator/clear", {});
  for (const v of views) v.cursors = [];
  return "cleared";
});

// The page came with its first view filled in by the emulator: shown before the first poll, so
// that the tables are full as soon as the page has loaded.
function showFirstView() {
  let first = null;
  try {
    first = JSON.parse(document.getElementById("first-view").textContent);
  } catch (e) { /* none: the first poll fills the page */ }
  if (!first || !first.summary || !first.pages) return;
  showSummary(first.summary);
  for (const v of views) {
    if (first.pages[v.name]) v.show(first.pages[v.name]);
  }
  seen = first.summary.instance + ":" + first.summary.version;
  clicksShownAt = Date.now();
}

showFirstView();
loop();
