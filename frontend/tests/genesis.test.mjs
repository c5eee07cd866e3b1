// Identity genesis: the glyph parameters as pure functions, and the screen's roads with a fake
// clock (replay, full sequence, the restart shortcut, a failed generation).
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { build } from "esbuild";

import { goto, launch, openPage } from "./rig.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let browser;
let params;
before(async () => {
  browser = await launch();
  const out = await build({ entryPoints: [path.join(here, "..", "src", "genesis", "params.ts")], bundle: true, format: "esm", write: false });
  params = await import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString("base64")}`);
});
after(async () => {
  await browser?.close();
});

const bytes = (set) => {
  const b = new Array(32).fill(0);
  for (const [i, v] of Object.entries(set)) b[Number(i)] = v;
  return b;
};

test("glyph parameters follow the identity's bytes", () => {
  const { glyphParams, hslToRgb, fingerprintLines } = params;
  const cases = [
    { hash: bytes({ 0: 255 }), want: { form: 7 } },
    { hash: bytes({ 0: 31 }), want: { form: 0 } },
    { hash: bytes({ 0: 32 }), want: { form: 1 } },
    { hash: bytes({ 10: 255, 11: 255 }), want: { hue: 15, s: 2 * Math.PI } },
    { hash: bytes({ 2: 255, 3: 255 }), want: { scale: 1 } },
    { hash: bytes({}), want: { form: 0, scale: 0.4, rotation: 0, subElements: 1, s: 0, breathingHz: 0.3, hue: 0, saturation: 60, lightness: 45 } },
    { hash: bytes({ 4: 255, 5: 255, 6: 255, 7: 255 }), want: { rotation: 2 * Math.PI } },
    { hash: bytes({ 8: 200, 9: 103 }), want: { subElements: 1 + (303 % 4) } },
    { hash: bytes({ 30: 255, 31: 255, 12: 255, 13: 255 }), want: { breathingHz: 1.2, saturation: 90, lightness: 65 } },
    // A short hash reads its missing bytes as 0; so does a value that is not a byte.
    { hash: [64], want: { form: 2, scale: 0.4, hue: 0 } },
    { hash: [300, -1, "x"], want: { form: 0 } },
    { hash: undefined, want: { form: 0, rgb: hslToRgb(0, 60, 45) } },
  ];
  for (const { hash, want } of cases) {
    const got = glyphParams(hash);
    for (const [k, v] of Object.entries(want)) {
      if (typeof v === "number" && !Number.isInteger(v)) assert.ok(Math.abs(got[k] - v) < 1e-9, `${k} of ${hash}: ${got[k]} != ${v}`);
      else assert.deepEqual(got[k], v, `${k} of ${hash}`);
    }
  }
  const h = Array.from({ length: 32 }, (_, i) => (i * 97 + 13) % 256);
  assert.deepEqual(glyphParams(h), glyphParams([...h]));

  // HSL to RGB, each channel rounded.
  for (const [hsl, rgb] of [
    [[0, 100, 50], [255, 0, 0]],
    [[120, 100, 50], [0, 255, 0]],
    [[240, 100, 50], [0, 0, 255]],
    [[15, 60, 45], [184, 80, 46]],
    [[200, 75, 55], [54, 169, 226]],
    [[0, 0, 100], [255, 255, 255]],
  ]) assert.deepEqual(hslToRgb(...hsl), rgb, `hsl ${hsl}`);

  assert.deepEqual(fingerprintLines(Array.from({ length: 32 }, (_, i) => i * 16 + 10)), ["0A1A 2A3A 4A5A 6A7A", "8A9A AABA CADA EAFA"]);
  assert.deepEqual(fingerprintLines([0xab]), ["AB00 0000 0000 0000", "0000 0000 0000 0000"]);
});

const identity = (seed) => ({
  public_key_hex: "",
  public_key_hash_hex: "",
  public_key_bytes: Array.from({ length: 32 }, (_, i) => (i * 7 + seed) % 256),
  hash_bytes: Array.from({ length: 32 }, (_, i) => (i * 31 + seed) % 256),
  fingerprint: "",
});

// Unlocks with get_identity failing once, so the root shows genesis; `later` answers genesis's own
// get_identity calls.
async function toGenesis(answers, later, contextOptions = {}) {
  let asked = 0;
  const rig = await openPage(browser, {
    is_pin_configured: () => true,
    should_show_lock: () => true,
    verify_pin: () => "correct",
    get_identity: () => {
      if (asked++ === 0) throw "No identity generated yet";
      return later();
    },
    get_conversations: () => [],
    ...answers,
  }, {}, contextOptions);
  rig.logged = [];
  rig.dialogs = [];
  rig.page.on("console", (m) => rig.logged.push(m.text()));
  rig.page.on("dialog", (d) => {
    rig.dialogs.push({ type: d.type(), message: d.message() });
    void d.accept();
  });
  // Time stands still except when a test moves it; effects run on (fake) animation frames.
  await rig.page.clock.install({ time: 1_000_000 });
  await rig.page.clock.pauseAt(1_001_000);
  await goto(rig.page);
  await until(rig, () => rig.page.locator(".lock-field").count());
  await rig.page.keyboard.type("2580");
  await rig.page.keyboard.press("Enter");
  await until(rig, () => count(rig, "get_identity") >= 2 && rig.page.locator("canvas.genesis-canvas").count());
  return rig;
}

// Moves the fake clock in 50 ms steps until `cond` holds.
async function until(rig, cond, limit = 200) {
  for (let i = 0; i < limit; i++) {
    if (await cond()) return;
    await rig.page.clock.runFor(50);
  }
  throw new Error("condition not met");
}

const onScreen = (rig) => rig.page.evaluate(() => document.querySelector(".screen")?.dataset.screen);
const count = (rig, cmd) => rig.calls.filter((c) => c.cmd === cmd).length;

// Pixels that differ from the background, read from the canvas.
const drawn = (rig) =>
  rig.page.evaluate(() => {
    const c = document.querySelector("canvas");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 10) + Math.abs(d[i + 1] - 10) + Math.abs(d[i + 2] - 15) > 30) n++;
    return { n, width: c.width, css: c.clientWidth, dpr: devicePixelRatio };
  });

test("with an identity the short replay finishes after 800 ms without generating one", async () => {
  const rig = await toGenesis({}, () => identity(5));
  try {
    await rig.page.clock.runFor(650);
    assert.equal(await onScreen(rig), "genesis");
    const pixels = await drawn(rig);
    assert.ok(pixels.n > 50, `glyph drawn: ${pixels.n}`);
    assert.equal(pixels.width, Math.round(pixels.css * pixels.dpr));
    await rig.page.clock.runFor(250);
    await until(rig, async () => (await onScreen(rig)) === "main", 4);
    assert.equal(count(rig, "generate_identity"), 0);
  } finally {
    await rig.close();
  }
});

test("without an identity one is generated and the full sequence plays; Ctrl+Shift+R starts it again", async () => {
  const rig = await toGenesis({ generate_identity: () => identity(count(rig, "generate_identity")) }, () => {
    throw "No identity generated yet";
  });
  try {
    await until(rig, () => count(rig, "generate_identity") === 1);
    await rig.page.clock.runFor(600);
    assert.ok((await drawn(rig)).n > 0, "ambient drawn");
    await rig.page.clock.runFor(3000);
    assert.ok((await drawn(rig)).n > 50, "glyph drawn");
    // The restart shortcut: a new identity and the whole sequence again.
    await rig.page.keyboard.press("Control+Shift+R");
    await until(rig, () => count(rig, "generate_identity") === 2, 2);
    await rig.page.clock.runFor(5050);
    assert.equal(await onScreen(rig), "genesis");
    await rig.page.clock.runFor(250);
    await until(rig, async () => (await onScreen(rig)) === "main", 4);
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});

test("a failed generation is logged and alerted, and the screen stays", async () => {
  const rig = await toGenesis(
    {
      generate_identity: () => {
        throw "Keychain error";
      },
    },
    () => {
      throw "No identity generated yet";
    },
  );
  try {
    await until(rig, () => rig.dialogs.length > 0);
    assert.deepEqual(rig.dialogs, [{ type: "alert", message: "Identity generation failed. Please restart the app." }]);
    await rig.page.clock.runFor(10000);
    assert.equal(await onScreen(rig), "genesis");
    const logged = rig.logged;
    assert.ok(logged.some((l) => l.startsWith("generate_identity failed:") && l.includes("Keychain error")), logged.join("|"));
  } finally {
    await rig.close();
  }
});

test("with reduced motion only the finished glyph is drawn, with no frame loop", async () => {
  const rig = await toGenesis({ generate_identity: () => identity(9) }, () => {
    throw "No identity generated yet";
  }, { reducedMotion: "reduce" });
  try {
    await until(rig, () => count(rig, "generate_identity") === 1);
    const first = await drawn(rig);
    assert.ok(first.n > 50, `glyph at once: ${first.n}`);
    const frames = await rig.page.evaluate(() => {
      let n = 0;
      const real = window.requestAnimationFrame;
      window.requestAnimationFrame = (cb) => {
        n++;
        return real(cb);
      };
      window.__frames = () => n;
    });
    assert.equal(frames, undefined);
    await rig.page.clock.runFor(500);
    assert.equal(await rig.page.evaluate(() => window.__frames()), 0);
    assert.equal(await onScreen(rig), "genesis");
    await rig.page.clock.runFor(400);
    await until(rig, async () => (await onScreen(rig)) === "main", 4);
  } finally {
    await rig.close();
  }
});
