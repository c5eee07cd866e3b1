// The conversation view's pure rules, as tables, run in the page (fixed time zone, UTC+05:30).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openConversation } from "./conversation/harness.mjs";
import { launch } from "./rig.mjs";

let browser;
let rig;
before(async () => {
  browser = await launch();
  rig = await openConversation(browser, {}, { timezoneId: "Asia/Kolkata" });
});
after(async () => {
  await rig?.close();
  await browser?.close();
});

const run = (fn, arg) => rig.page.evaluate(fn, arg);

test("formatter: segments by the marks' rules", async () => {
  const T = (text) => ({ kind: "text", text });
  const cases = [
    // characters as typed; nothing is markup
    ["<b>hi</b> & <script>x</script>", [T("<b>hi</b> & <script>x</script>")]],
    // a word between double stars: once, bold, without stars; the italic found inside is dropped
    ["a **bold** b", [T("a "), { kind: "bold", text: "bold" }, T(" b")]],
    // a starred word between backticks stays code with its stars
    ["`*x*`", [{ kind: "code", text: "*x*" }]],
    ["*i* ~~s~~ `c`", [{ kind: "italic", text: "i" }, T(" "), { kind: "strike", text: "s" }, T(" "), { kind: "code", text: "c" }]],
    // the first by position wins; a mark beginning inside it is dropped (no nesting)
    ["~~a `b` c~~", [{ kind: "strike", text: "a `b` c" }]],
    ["`a ~~b~~ c`", [{ kind: "code", text: "a ~~b~~ c" }]],
    ["[a **b**](https://x.org)", [{ kind: "link", label: "a **b**", target: "https://x.org/" }]],
    ["***a***", [T("*"), { kind: "bold", text: "a" }, T("*")]],
    // unbalanced and empty marks stay plain
    ["**a", [T("**a")]],
    ["a*b", [T("a*b")]],
    ["`x", [T("`x")]],
    ["[a](b", [T("[a](b")]],
    ["****", [T("****")]],
    ["``", [T("``")]],
    ["~~~~", [T("~~~~")]],
    // link targets: only http, https and mailto, after trimming; web ones as they will be opened
    ["[a](javascript:alert(1))", [{ kind: "link", label: "a", target: null }, T(")")]],
    ["[a](data:text/html,x)", [{ kind: "link", label: "a", target: null }]],
    ["[a]( HTTPS://x )", [{ kind: "link", label: "a", target: "https://x/" }]],
    ["[a](https://bank.example\\@evil.example/)", [{ kind: "link", label: "a", target: "https://bank.example/@evil.example/" }]],
    ["[a](https://)", [{ kind: "link", label: "a", target: null }]],
    ["[m](mailto:me@example.org)", [{ kind: "link", label: "m", target: "mailto:me@example.org" }]],
    ["[f](file:///etc/passwd)", [{ kind: "link", label: "f", target: null }]],
    // code blocks: the second, fourth... pieces, one leading line break removed
    ["x```\ncode *y*\n```z", [T("x"), { kind: "block", text: "code *y*\n" }, T("z")]],
    ["```\n\nA```", [{ kind: "block", text: "\nA" }]],
    ["```a```**b**```c", [{ kind: "block", text: "a" }, { kind: "bold", text: "b" }, { kind: "block", text: "c" }]],
    ["```", [{ kind: "block", text: "" }]],
  ];
  const got = await run((texts) => texts.map((t) => window.__conv.segments(t)), cases.map((c) => c[0]));
  cases.forEach(([text, want], i) => assert.deepEqual(got[i], want, JSON.stringify(text)));
});

test("formatter: elements, never markup; a disallowed link shows its label only", async () => {
  const got = await run(() =>
    ["<img src=x onerror=alert(1)> **b**", "[go](javascript:alert(1)) [ok](https://example.org/)", "```\n<i>x</i>```"].map((t) =>
      window.__conv.fmt(t),
    ),
  );
  assert.deepEqual(got[0], ["<img src=x onerror=alert(1)> ", ["strong", {}, "b"]]);
  assert.deepEqual(got[1], ["go", ") ", ["a", { title: "https://example.org/" }, "ok", ["span", {}, " (example.org)"]]]);
  assert.deepEqual(got[2], [["pre", {}, ["code", {}, "<i>x</i>"]]]);
});

test("link targets, web addresses and the card's host", async () => {
  const got = await run(() => ({
    targets: ["javascript:alert(1)", "data:text/html,x", " HTTPS://x ", "mailto:a@b", "http://x", " https:/x", "httpx://x", "vbscript:x"].map(
      (t) => window.__conv.linkTarget(t),
    ),
    addresses: ["see https://a.b/x, and http://c.d\tend", "ftp://x HTTPS://X https:// x", "(https://a.b/c)"].map((t) =>
      window.__conv.webAddresses(t),
    ),
    hosts: ["https://example.org/x", "https://[bad/x", "http://user@host.example:8080/p", "https://%zz/a", "https://[::1]:99/"].map((a) =>
      window.__conv.cardHost(a),
    ),
  }));
  assert.deepEqual(got.targets, [null, null, "https://x/", "mailto:a@b", "http://x/", null, null, null]);
  assert.deepEqual(got.addresses, [["https://a.b/x", "http://c.d/"], [], ["https://a.b/c"]]);
  assert.deepEqual(got.hosts, ["example.org", "[bad", "host.example", "%zz", "[::1]"]);
});

test("a link's label never hides where it leads, and a card names the host it opens", async () => {
  // text → what the link shows (label and, when the label is not the address, its real host),
  // what it opens, and the cards with their hosts
  const cases = [
    [
      "[https://bank.example/login](https://evil.example/phish)",
      { shown: ["https://bank.example/login (evil.example)"], opens: ["https://evil.example/phish"], cards: [["https://evil.example/phish", "evil.example"]] },
    ],
    ["[click here](https://example.org/x)", { shown: ["click here (example.org)"], opens: ["https://example.org/x"], cards: [["https://example.org/x", "example.org"]] }],
    // the label is the address (as it will be opened): nothing added
    ["[https://example.org/a](https://example.org/a)", { shown: ["https://example.org/a"], opens: ["https://example.org/a"], cards: [["https://example.org/a", "example.org"]] }],
    ["[https://EXAMPLE.org](https://example.org/)", { shown: ["https://EXAMPLE.org"], opens: ["https://example.org/"], cards: [["https://example.org/", "example.org"]] }],
    // a user part before the host names nothing
    ["[bank](https://bank.example@evil.example/)", { shown: ["bank (evil.example)"], opens: ["https://bank.example@evil.example/"], cards: [["https://bank.example@evil.example/", "evil.example"]] }],
    // a host that only looks like another is shown as it is looked up
    ["[https://paypal.com](https://p\u0430ypal.com/)", { shown: ["https://paypal.com (xn--pypal-4ve.com)"], opens: ["https://xn--pypal-4ve.com/"], cards: [["https://xn--pypal-4ve.com/", "xn--pypal-4ve.com"]] }],
    // mail links: the address beside any other label; no card
    ["[support](mailto:a@b.example?attach=/etc/passwd)", { shown: ["support (a@b.example)"], opens: ["mailto:a@b.example?attach=/etc/passwd"], cards: [] }],
    ["[a@b.example](mailto:a@b.example)", { shown: ["a@b.example"], opens: ["mailto:a@b.example"], cards: [] }],
    // the label's address makes no card; one written out in the text does
    [
      "[https://bank.example/login](https://evil.example/) or https://bank.example/login",
      { shown: ["https://bank.example/login (evil.example)"], opens: ["https://evil.example/"], cards: [["https://evil.example/", "evil.example"], ["https://bank.example/login", "bank.example"]] },
    ],
  ];
  const rendered = await run(
    (texts) => texts.map((t) => ({ nodes: window.__conv.fmt(t), cards: window.__conv.webAddresses(t).map((a) => [a, window.__conv.cardHost(a)]) })),
    cases.map((c) => c[0]),
  );
  const textOf = (node) => (Array.isArray(node) ? node.slice(2).map(textOf).join("") : node);
  const got = rendered.map(({ nodes, cards }) => {
    const links = nodes.filter((n) => Array.isArray(n) && n[0] === "a");
    return { shown: links.map(textOf), opens: links.map((l) => l[1].title), cards };
  });
  cases.forEach(([text, want], i) => assert.deepEqual(got[i], want, text));
});

test("cards: a written-out address ends before the punctuation around it", async () => {
  const cases = [
    ["(see https://a.b/c)", ["https://a.b/c"]],
    ["https://a.b/x.", ["https://a.b/x"]],
    ["https://a.b/x?!", ["https://a.b/x"]],
    ['"https://a.b/q?x=1",', ["https://a.b/q?x=1"]],
    ["<https://a.b/>", ["https://a.b/"]],
    ["[https://a.b/x]", ["https://a.b/x"]],
    // brackets that belong to the address stay
    ["(https://en.wikipedia.org/wiki/A_(b))", ["https://en.wikipedia.org/wiki/A_(b)"]],
    ["https://en.wikipedia.org/wiki/A_(b)", ["https://en.wikipedia.org/wiki/A_(b)"]],
    ["https://a.b/x).", ["https://a.b/x"]],
    // nothing left of a host: no card
    ["https://.", []],
    ["https://)", []],
    ["**https://a.b/bold** `https://c.d/code`", ["https://a.b/bold", "https://c.d/code"]],
  ];
  const got = await run((texts) => texts.map((t) => window.__conv.webAddresses(t)), cases.map((c) => c[0]));
  cases.forEach(([text, want], i) => assert.deepEqual(got[i], want, text));
});

test("status labels in local time", async () => {
  const ts = 1700000000000; // 22:13 UTC, 03:43 here
  const cases = [
    ["read:1700000120000", "Read 03:45"],
    ["read:0", "Read 03:43"],
    ["read:", "Read 03:43"],
    ["read:soon", "Read 03:43"],
    ["delivered:1700000060000", "Delivered 03:44"],
    ["delivered:0", "Delivered 03:43"],
    ["read", "Read 03:43"],
    ["delivered", "Delivered 03:43"],
    ["failed", "Failed — tap to retry"],
    ["local", "Not sent — checked on this device 03:43"],
    ["sent", "Sent 03:43"],
    ["", "Sent 03:43"],
    ["Read", "Sent 03:43"],
  ];
  const got = await run(([c, t]) => c.map(([s]) => window.__conv.model.statusLabel(s, t)), [cases, ts]);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test("menu clamp, pinned label, timer hint, reaction chips", async () => {
  const got = await run(() => {
    const m = window.__conv.model;
    const h = m.menuHeight(7, 2);
    return {
      h,
      clamp: [
        [100, 100, 800, 600],
        [790, 590, 800, 600],
        [0, 0, 800, 600],
        [-5, 700, 800, 600],
        [50, 50, 100, 200],
      ].map(([x, y, w, wh]) => m.clampMenu(x, y, 160, h, w, wh)),
      pinned: [0, 1, 2, 11].map(m.pinnedLabel),
      hints: [0, 300, 3600, 86400, 604800, 2592000, 42, -1].map(m.timerHint),
      chips: ["👍", "1234567890", "\u202Eabc", "👨‍👩‍👧‍👦👨‍👩‍👧‍👦"].map(m.reactionChipText),
    };
  });
  assert.equal(got.h, 278);
  assert.deepEqual(got.clamp, [
    { left: 100, top: 100 },
    { left: 632, top: 314 },
    { left: 8, top: 8 },
    { left: 8, top: 314 },
    { left: 8, top: 8 },
  ]);
  assert.deepEqual(got.pinned, ["0 pinned messages", "1 pinned message", "2 pinned messages", "11 pinned messages"]);
  assert.deepEqual(got.hints, [
    "Set disappearing timer",
    "Disappearing: 5m",
    "Disappearing: 1h",
    "Disappearing: 24h",
    "Disappearing: 7d",
    "Disappearing: 30d",
    "Disappearing: Off",
    "Set disappearing timer",
  ]);
  assert.deepEqual(got.chips, ["👍", "12345678", "\u202Eabc", "👨‍👩‍👧‍👦👨"]);
});

test("schedule texts: UTC date and local time to start; future, past and blank", async () => {
  const now = Date.UTC(2026, 11, 17, 23, 30); // 05:00 on Dec 18 here
  const got = await run((n) => {
    const m = window.__conv.model;
    return {
      defaults: m.scheduleDefaults(n),
      checks: [
        ["hi", "2026-12-18", "05:01"],
        ["hi", "2026-12-18", "05:00"],
        ["hi", "2026-12-17", "23:59"],
        ["  ", "2026-12-18", "06:00"],
        ["hi", "", "06:00"],
        ["hi", "2026-02-30", "06:00"],
        ["hi", "2027-01-01", "24:00"],
      ].map(([t, d, h]) => m.scheduleCheck(t, d, h, n)),
      note: m.SCHEDULE_NOTE,
    };
  }, now);
  assert.deepEqual(got.defaults, { date: "2026-12-17", time: "05:00" });
  assert.deepEqual(got.checks, [
    { ok: true, sendAtMs: Date.UTC(2026, 11, 17, 23, 31), line: "Reminder for Fri, Dec 18, 05:01" },
    { ok: false, line: "Please select a future time" },
    { ok: false, line: "Please select a future time" },
    { ok: false, line: "Select date and time" },
    { ok: false, line: "Select date and time" },
    { ok: false, line: "Select date and time" },
    { ok: false, line: "Select date and time" },
  ]);
  assert.equal(got.note, "Saved as a reminder: it is not sent automatically");
});

test("emoji picker: 459 emojis in seven tabs; a search shows the first 80 of all", async () => {
  const got = await run(() => {
    const c = window.__conv;
    const all = c.emojiCounts();
    return {
      counts: all,
      smileys: c.emojisFor(0, " ").length,
      search: c.emojisFor(3, "cat"),
      first80: [0, 1, 2, 3, 4, 5, 6].flatMap((i) => c.emojisFor(i, "")).slice(0, 80),
      total: new Set([0, 1, 2, 3, 4, 5, 6].flatMap((i) => c.emojisFor(i, ""))).size,
    };
  });
  assert.deepEqual(got.counts, [
    ["Smileys", "😀", 103],
    ["Gestures", "👋", 56],
    ["Hearts", "❤️", 33],
    ["Animals", "🐶", 63],
    ["Food", "🍕", 113],
    ["Objects", "💡", 61],
    ["Symbols", "✅", 30],
  ]);
  assert.equal(got.total, 459);
  assert.equal(got.smileys, 103);
  assert.deepEqual(got.search, got.first80);
  assert.equal(got.search.length, 80);
});
