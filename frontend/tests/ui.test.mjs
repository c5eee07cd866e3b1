// What every screen shares: the theme configuration and its properties, the single storage key,
// toasts, reduced motion, and accessibility and overflow checks on the lock screen's states.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { build } from "esbuild";

import { goto, launch, openPage } from "./rig.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const unlocked = { failed_attempts: 0, is_locked_out: false, lockout_remaining_secs: 0, max_attempts_before_wipe: 0 };
const lockAnswers = { is_pin_configured: () => true, should_show_lock: () => true, get_lockout_state: () => unlocked };
const properties = [
  "--zolv-bg",
  "--zolv-surface",
  "--zolv-surface-hover",
  "--zolv-input-bg",
  "--zolv-accent",
  "--zolv-accent-hover",
  "--zolv-text-primary",
  "--zolv-text-secondary",
  "--zolv-text-tertiary",
  "--zolv-separator",
  "--zolv-font-body",
  "--zolv-font-mono",
  "--zolv-font-size",
];
const readTheme = (page) =>
  page.evaluate((names) => {
    const style = document.documentElement.style;
    return {
      props: Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n)])),
      stored: localStorage.getItem("zolv-theme-config"),
      keys: Object.keys(localStorage),
    };
  }, properties);

test("the theme configuration is read, defaulted, applied as properties and kept across a reload", async () => {
  const defaults = { themeId: "zolv-red", fontId: "ibm-plex-mono", fontSize: 1 };
  const cases = [
    { stored: { themeId: "midnight-blue", fontId: "inter", fontSize: 1.2 }, want: { themeId: "midnight-blue", fontId: "inter", fontSize: 1.2 }, bg: "#0A0F1A", font: "'Inter', -apple-system, 'Segoe UI', sans-serif", size: "16.8px" },
    { stored: { themeId: "nope", fontId: "comic", fontSize: 1 }, want: defaults, bg: "#0A0A0F", font: "'IBM Plex Mono', 'SF Mono', 'Menlo', monospace", size: "14px" },
    { stored: "{broken", want: defaults, bg: "#0A0A0F" },
    { stored: { themeId: "arctic-white", fontSize: "huge" }, want: { ...defaults, themeId: "arctic-white" }, bg: "#F5F5F5" },
    { stored: null, want: defaults, bg: "#0A0A0F" },
  ];
  for (const c of cases) {
    const rig = await openPage(browser, lockAnswers);
    try {
      await goto(rig.page);
      await rig.page.locator(".lock-prompt", { hasText: "Enter your PIN" }).waitFor();
      await rig.page.evaluate((v) => (v === null ? localStorage.clear() : localStorage.setItem("zolv-theme-config", typeof v === "string" ? v : JSON.stringify(v))), c.stored);
      for (let load = 0; load < 2; load++) {
        await rig.page.reload();
        await rig.page.locator(".lock-prompt", { hasText: "Enter your PIN" }).waitFor();
        const got = await readTheme(rig.page);
        assert.deepEqual(JSON.parse(got.stored), c.want, JSON.stringify(c.stored));
        assert.deepEqual(got.keys, ["zolv-theme-config"]);
        for (const p of properties) assert.notEqual(got.props[p], "", p);
        assert.equal(got.props["--zolv-bg"], c.bg);
        if (c.font) assert.equal(got.props["--zolv-font-body"], c.font);
        if (c.font) assert.equal(got.props["--zolv-font-mono"], c.font);
        if (c.size) assert.equal(got.props["--zolv-font-size"], c.size);
      }
      assert.equal(await rig.page.evaluate(() => getComputedStyle(document.body).backgroundColor), c.bg === "#F5F5F5" ? "rgb(245, 245, 245)" : c.bg === "#0A0F1A" ? "rgb(10, 15, 26)" : "rgb(10, 10, 15)");
    } finally {
      await rig.close();
    }
  }
});

test("the theme setters change the properties and the stored configuration; bad values are refused", async () => {
  const entry = `import { h, render } from "preact";
import { ThemeProvider, useTheme } from ${JSON.stringify(path.join(here, "..", "src", "theme", "index.tsx"))};
function Probe() {
  window.__theme = useTheme();
  return null;
}
const el = document.createElement("div");
document.body.append(el);
render(h(ThemeProvider, null, h(Probe, null)), el);`;
  const out = await build({ stdin: { contents: entry, resolveDir: path.join(here, ".."), loader: "js" }, bundle: true, format: "esm", write: false, jsx: "automatic", jsxImportSource: "preact" });
  const rig = await openPage(browser, lockAnswers, { "theme-test.js": out.outputFiles[0].text });
  try {
    await goto(rig.page);
    await rig.page.evaluate(() => import("/theme-test.js"));
    await rig.page.waitForFunction(() => window.__theme);
    const step = async (call) => {
      await rig.page.evaluate(call);
      await rig.page.waitForTimeout(50);
      await rig.page.waitForFunction(() => document.documentElement.style.getPropertyValue("--zolv-bg") !== "");
      return readTheme(rig.page);
    };
    let got = await step(() => window.__theme.setThemeId("forest-green"));
    got = await step(() => window.__theme.setFontId("fira-code"));
    got = await step(() => window.__theme.setFontSize(1.5));
    got = await step(() => window.__theme.setFontSize(Number.NaN));
    got = await step(() => window.__theme.setThemeId("no-such-theme"));
    assert.deepEqual(JSON.parse(got.stored), { themeId: "zolv-red", fontId: "fira-code", fontSize: 1.5 });
    got = await step(() => window.__theme.setThemeId("forest-green"));
    assert.deepEqual(JSON.parse(got.stored), { themeId: "forest-green", fontId: "fira-code", fontSize: 1.5 });
    assert.equal(got.props["--zolv-accent"], "#1ACC3A");
    assert.equal(got.props["--zolv-font-mono"], "'Fira Code', 'JetBrains Mono', monospace");
    assert.equal(got.props["--zolv-font-size"], "21px");
    assert.equal(await rig.page.evaluate(() => window.__theme.fonts.display), "'Fira Code', 'JetBrains Mono', monospace");
  } finally {
    await rig.close();
  }
});

test("after set-up, genesis and main the page's storage holds only the theme key, and the bundled font is used", async () => {
  const identity = { public_key_hex: "", public_key_hash_hex: "", public_key_bytes: [1, 2, 3], hash_bytes: [200, 1, 2, 3], fingerprint: "" };
  let made = false;
  const rig = await openPage(browser, {
    is_pin_configured: () => false,
    get_lockout_state: () => unlocked,
    get_identity: () => {
      if (!made) throw "No identity generated yet";
      return identity;
    },
    generate_identity: () => {
      made = true;
      return identity;
    },
    get_conversations: () => [{ id: "c", display_name: "Ada", last_message_preview: "hello", last_message_time: 1, unread_count: 0, is_group: false }],
  });
  try {
    await goto(rig.page);
    await rig.page.locator(".lock-prompt", { hasText: "Create a PIN" }).waitFor();
    await rig.page.keyboard.type("2580");
    await rig.page.keyboard.press("Enter");
    await rig.page.keyboard.type("2580");
    await rig.page.keyboard.press("Enter");
    await rig.page.locator("canvas").waitFor();
    await rig.page.locator('.screen[data-screen="main"]').waitFor({ timeout: 20000 });
    const stored = await rig.page.evaluate(() => ({ local: Object.keys(localStorage), session: Object.keys(sessionStorage), cookies: document.cookie }));
    assert.deepEqual(stored, { local: ["zolv-theme-config"], session: [], cookies: "" });
    const font = await rig.page.evaluate(async () => {
      await document.fonts.ready;
      return document.fonts.check("14px 'IBM Plex Mono'") && [...document.fonts].some((f) => f.family.includes("IBM Plex Mono") && f.status === "loaded");
    });
    assert.equal(font, true);
  } finally {
    await rig.close();
  }
});

test("a toast shows for 3 seconds in a live region and a newer one replaces it", async () => {
  const entry = `import { h, render } from "preact";
import { ToastRegion, showToast } from ${JSON.stringify(path.join(here, "..", "src", "toast.tsx"))};
const el = document.createElement("div");
document.body.append(el);
render(h(ToastRegion, null), el);
export { showToast };`;
  const out = await build({
    stdin: { contents: entry, resolveDir: path.join(here, ".."), loader: "js" },
    bundle: true,
    format: "esm",
    write: false,
    jsx: "automatic",
    jsxImportSource: "preact",
  });
  const rig = await openPage(browser, lockAnswers, { "toast-test.js": out.outputFiles[0].text });
  try {
    await rig.page.clock.install({ time: 1_000_000 });
    await rig.page.clock.pauseAt(1_001_000);
    await goto(rig.page);
    await rig.page.evaluate(async () => {
      window.__toast = await import("/toast-test.js");
    });
    await rig.page.clock.runFor(200);
    const text = () => rig.page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent).join("|"));
    await rig.page.evaluate(() => window.__toast.showToast("Copied"));
    await rig.page.clock.runFor(20);
    assert.equal(await text(), "Copied");
    const live = await rig.page.locator(".toast-region").last().getAttribute("aria-live");
    assert.equal(live, "polite");
    await rig.page.clock.runFor(2000);
    await rig.page.evaluate(() => window.__toast.showToast("<b>Saved</b>"));
    await rig.page.clock.runFor(20);
    assert.equal(await text(), "<b>Saved</b>");
    await rig.page.clock.runFor(2900);
    assert.equal(await text(), "<b>Saved</b>");
    await rig.page.clock.runFor(200);
    assert.equal(await text(), "");
  } finally {
    await rig.close();
  }
});

// The lock screen's states, for the accessibility and overflow checks.
const states = {
  setup: { answers: { is_pin_configured: () => false, get_lockout_state: () => unlocked }, ready: "Create a PIN" },
  lock: { answers: { ...lockAnswers, biometric_available: () => true }, ready: "Enter your PIN" },
  lockout: {
    answers: { ...lockAnswers, get_lockout_state: () => ({ failed_attempts: 10, is_locked_out: true, lockout_remaining_secs: 3599, max_attempts_before_wipe: 0 }) },
    ready: "Too many attempts. Try again in 59m 59s",
  },
  error: { answers: { is_pin_configured: () => { throw "Failed to read the key store: the Secret Service answered with an unexpected error while unlocking the default collection"; } }, ready: "Failed to read the key store" },
};

test("accessibility: axe finds nothing serious on the lock screen's states; nothing overflows at 800x600 and 1200x800", async () => {
  const axe = require.resolve("axe-core/axe.min.js");
  for (const [name, state] of Object.entries(states)) {
    for (const viewport of [{ width: 800, height: 600 }, { width: 1200, height: 800 }]) {
      const rig = await openPage(browser, state.answers, {}, { bypassCSP: true, viewport });
      try {
        await goto(rig.page);
        await rig.page.getByText(state.ready).first().waitFor();
        await rig.page.addScriptTag({ path: axe });
        const found = await rig.page.evaluate(async () => {
          const r = await window.axe.run(document, { resultTypes: ["violations"] });
          return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(",")}`);
        });
        assert.deepEqual(found, [], `${name} ${viewport.width}`);
        const overflow = await rig.page.evaluate(() => {
          const bad = [];
          if (document.documentElement.scrollWidth > window.innerWidth) bad.push(`page ${document.documentElement.scrollWidth}`);
          for (const el of document.querySelectorAll("body *")) {
            const style = getComputedStyle(el);
            if (!el.textContent?.trim() || el.getClientRects().length === 0 || style.visibility === "hidden") continue;
            if (style.textOverflow === "ellipsis") continue;
            if (el.scrollWidth > el.clientWidth && el.clientWidth > 0) bad.push(`${el.className} ${el.scrollWidth}>${el.clientWidth}`);
          }
          return bad;
        });
        assert.deepEqual(overflow, [], `${name} ${viewport.width}`);
        const named = await rig.page.evaluate(() =>
          [...document.querySelectorAll("button, input")].filter((el) => !(el.getAttribute("aria-label") || el.textContent?.trim())).length,
        );
        assert.equal(named, 0);
      } finally {
        await rig.close();
      }
    }
  }
});

test("with reduced motion no animation lasts longer than 0.01 ms", async () => {
  const rig = await openPage(browser, { ...lockAnswers, verify_pin: () => { throw "Wrong PIN"; } }, {}, { reducedMotion: "reduce" });
  try {
    await goto(rig.page);
    await rig.page.locator(".lock-prompt", { hasText: "Enter your PIN" }).waitFor();
    await rig.page.keyboard.type("1357");
    await rig.page.keyboard.press("Enter");
    await rig.page.locator(".lock-dots.shake").waitFor({ state: "attached" });
    const timings = await rig.page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll("*")) {
        const s = getComputedStyle(el);
        for (const d of [s.animationDuration, s.transitionDuration]) for (const part of d.split(",")) out.push(parseFloat(part) * (part.trim().endsWith("ms") ? 1 : 1000));
      }
      return out;
    });
    assert.ok(timings.every((ms) => ms <= 0.01), `longest ${Math.max(...timings)}`);
  } finally {
    await rig.close();
  }
});

test("sounds are off at start: a received message makes no audio context; the tone gain follows the decibels", async () => {
  const out = await build({ entryPoints: [path.join(here, "..", "src", "sound.ts")], bundle: true, format: "esm", write: false });
  const sound = await import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString("base64")}`);
  assert.ok(Math.abs(sound.gainFromDb(-24) - 0.3 * 10 ** (-24 / 20)) < 1e-12);
  assert.equal(sound.gainFromDb(0), 0.3);
  assert.equal(sound.soundsEnabled(), false);

  const rig = await openPage(browser, lockAnswers);
  try {
    await rig.page.addInitScript(() => {
      window.__audio = 0;
      const Real = window.AudioContext;
      window.AudioContext = class extends Real {
        constructor(...a) {
          super(...a);
          window.__audio++;
        }
      };
    });
    await goto(rig.page);
    await rig.page.locator(".lock-prompt", { hasText: "Enter your PIN" }).waitFor();
    await rig.page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.endsWith("/events.js")));
    await rig.emit("message-received", { conversation_id: "c", text: "hi", sender: "p" });
    assert.equal(await rig.page.evaluate(() => window.__audio), 0);
  } finally {
    await rig.close();
  }
});
