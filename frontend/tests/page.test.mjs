import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { build } from "esbuild";

import { goto, launch, openPage } from "./rig.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("invoke rejects with the core's text as a plain string; the plug-in helpers send their arguments", async () => {
  const bridge = await build({
    entryPoints: [path.join(here, "..", "src", "bridge.ts")],
    bundle: true,
    format: "esm",
    write: false,
  });
  const rig = await openPage(
    browser,
    {
      "plugin:dialog|open": (args) => (args.filters.length ? "/tmp/picked.png" : null),
      get_notification_privacy: () => {
        throw "Database not initialized";
      },
    },
    { "bridge-test.js": bridge.outputFiles[0].text },
  );
  try {
    await goto(rig.page);
    const seen = await rig.page.evaluate(async () => {
      const b = await import("/bridge-test.js");
      const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err, type: typeof err }));
      return {
        rejected: await settle(b.invoke("get_notification_privacy")),
        unknown: await settle(b.invoke("Send_message", { plaintext: "x" })),
        picked: await b.pickFile([{ name: "Images", extensions: ["png"] }]),
        dismissed: await b.pickFile(),
        opened: await settle(b.openLink("https://example.org/")),
      };
    });
    assert.deepEqual(seen, {
      rejected: { err: "Database not initialized", type: "string" },
      unknown: { err: "Command Send_message not found", type: "string" },
      picked: "/tmp/picked.png",
      dismissed: null,
      opened: { ok: undefined },
    });
    const startUp = new Set(["init_persistence", "is_pin_configured", "should_show_lock", "get_lockout_state", "biometric_available"]);
    assert.deepEqual(rig.calls.filter((c) => !startUp.has(c.cmd)), [
      { cmd: "get_notification_privacy", args: {} },
      { cmd: "Send_message", args: { plaintext: "x" } },
      { cmd: "plugin:dialog|open", args: { filters: [{ name: "Images", extensions: ["png"] }], multiple: false } },
      { cmd: "plugin:dialog|open", args: { filters: [], multiple: false } },
      { cmd: "plugin:shell|open", args: { url: "https://example.org/" } },
    ]);
    assert.deepEqual(rig.problems, ["unknown command Send_message"]);
  } finally {
    await rig.close();
  }
});

test("answers are matched to their calls by id, in any order; answers to calls this page did not make settle nothing", async () => {
  const bridge = await build({
    entryPoints: [path.join(here, "..", "src", "bridge.ts")],
    bundle: true,
    format: "esm",
    write: false,
  });
  let release;
  const held = new Promise((r) => (release = r));
  const rig = await openPage(
    browser,
    {
      // The first answer is held until the second has arrived.
      get_display_name: async () => {
        await held;
        return "slow";
      },
      get_notification_privacy: () => "fast",
    },
    { "bridge-test.js": bridge.outputFiles[0].text },
  );
  try {
    await goto(rig.page);
    const first = rig.page.evaluate(async () => {
      const b = await import("/bridge-test.js");
      const sent = [];
      const handler = window.webkit.messageHandlers.zolv;
      const post = handler.postMessage;
      handler.postMessage = (text) => {
        const { id } = JSON.parse(text);
        sent.push(id);
        // A previous page's answers, and text that is no answer at all, arrive first.
        for (const detail of [`{"id":${id + 1},"ok":"stale"}`, `{"id":"${id}","ok":"stale"}`, `{"id":-${id},"ok":"x"}`, "not json", 42, null]) {
          window.dispatchEvent(new CustomEvent("zolv-answer", { detail }));
        }
        return post(text);
      };
      const slow = b.invoke("get_display_name");
      const fast = await b.invoke("get_notification_privacy");
      window.__fastDone = true;
      return { slow: await slow, fast, consecutive: sent[1] === sent[0] + 1 };
    });
    await rig.page.waitForFunction(() => window.__fastDone === true);
    release();
    assert.deepEqual(await first, { slow: "slow", fast: "fast", consecutive: true });
  } finally {
    await rig.close();
  }
});

test("events reach listeners through the event module, in order, and stop after unlisten", async () => {
  const rig = await openPage(browser);
  try {
    await goto(rig.page);
    await rig.page.evaluate(async () => {
      const events = await import("/events.js");
      window.__got = [];
      window.__stop = events.listen("message-received", (p) => window.__got.push(p));
    });
    const tricky = { text: "</script><b>\"quotes\" \\ \u2028 é", n: 1 };
    await rig.emit("message-received", tricky);
    await rig.emit("other", { n: 2 });
    await rig.emit("message-received", { n: 3 });
    await rig.page.evaluate(() => window.__stop());
    await rig.emit("message-received", { n: 4 });
    assert.deepEqual(await rig.page.evaluate(() => window.__got), [tricky, { n: 3 }]);
  } finally {
    await rig.close();
  }
});

test("the policy keeps the page from loading anything from elsewhere", async () => {
  const rig = await openPage(browser);
  try {
    await goto(rig.page);
    const blocked = await rig.page.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      const fetched = await fetch("https://example.org/").then(() => "loaded", () => "refused");
      await new Promise((resolve) => {
        const img = document.createElement("img");
        img.onload = img.onerror = resolve;
        img.src = "https://example.org/x.png";
        document.body.append(img);
      });
      return { fetched, violations };
    });
    assert.equal(blocked.fetched, "refused");
    assert.deepEqual(blocked.violations.sort(), ["connect-src", "img-src"]);
  } finally {
    await rig.close();
  }
});
