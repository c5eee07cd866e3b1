// The root and the lock screen in headless Chromium with the fake bridge: start-up routing, keys,
// the core's answers, the lockout line, the duress road and the fingerprint button.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { goto, launch, openPage } from "./rig.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const identity = {
  public_key_hex: "ab".repeat(32),
  public_key_hash_hex: "cd".repeat(32),
  public_key_bytes: Array.from({ length: 32 }, (_, i) => (i * 7 + 3) % 256),
  hash_bytes: Array.from({ length: 32 }, (_, i) => (i * 31 + 11) % 256),
  fingerprint: "AB",
};
const unlocked = { failed_attempts: 0, is_locked_out: false, lockout_remaining_secs: 0, max_attempts_before_wipe: 0 };

// Waits (in real time) until `cond` holds.
async function eventually(cond, what = "condition") {
  for (let i = 0; i < 200; i++) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out: ${what}`);
}

const names = (rig) => rig.calls.map((c) => c.cmd);
const count = (rig, cmd) => rig.calls.filter((c) => c.cmd === cmd).length;
const prompt = (page, text) => page.locator(".lock-prompt", { hasText: text }).waitFor();
const screen = (page, name) => page.locator(`.screen[data-screen="${name}"]`).waitFor();

test("start-up routes to set-up, lock, main or the start-up error, and never asks for the list before main", async () => {
  const cases = [
    { name: "no PIN", answers: { is_pin_configured: () => false, should_show_lock: () => false }, prompt: "Create a PIN to protect your messages", footer: "4-6 digits" },
    { name: "PIN and lock", answers: { is_pin_configured: () => true, should_show_lock: () => true }, prompt: "Enter your PIN", footer: "End-to-end encrypted" },
    { name: "PIN, no lock", answers: { is_pin_configured: () => true, should_show_lock: () => false }, main: true },
    { name: "is_pin_configured fails", answers: { is_pin_configured: () => { throw "Keychain locked"; } }, error: "Keychain locked" },
    { name: "is_pin_configured answers neither", answers: { is_pin_configured: () => null }, error: "Invalid reply from the core" },
    { name: "should_show_lock fails", answers: { is_pin_configured: () => true, should_show_lock: () => { throw "state busy"; } }, error: "state busy" },
  ];
  for (const c of cases) {
    const rig = await openPage(browser, { get_lockout_state: () => unlocked, get_conversations: () => [], ...c.answers });
    try {
      await goto(rig.page);
      if (c.main) {
        await screen(rig.page, "main");
        await eventually(() => count(rig, "get_conversations") >= 1, c.name);
        assert.ok(names(rig).indexOf("get_conversations") > names(rig).indexOf("should_show_lock"), c.name);
      } else if (c.error) {
        await rig.page.locator(".lock-error", { hasText: c.error }).waitFor();
        assert.equal(await rig.page.getByRole("button", { name: "Try again" }).count(), 1, c.name);
        assert.equal(await rig.page.locator("canvas").count(), 0, c.name);
      } else {
        await prompt(rig.page, c.prompt);
        assert.equal(await rig.page.locator(".lock-footer").textContent(), c.footer, c.name);
        if (c.name === "no PIN") assert.ok(!names(rig).includes("should_show_lock"));
      }
      if (!c.main) {
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(count(rig, "get_conversations"), 0, c.name);
        assert.equal(await rig.page.locator('.screen[data-screen="pin"]').count(), 1, c.name);
      }
      assert.equal(count(rig, "init_persistence"), 1, c.name);
      for (const never of ["get_identity", "generate_identity", "activate_decoy_vault"]) assert.equal(count(rig, never), 0, `${c.name}: ${never}`);
      assert.deepEqual(rig.problems, [], c.name);
    } finally {
      await rig.close();
    }
  }
});

test("Try again starts up again from the keyboard; persistence is initialised once per page load", async () => {
  let fail = true;
  const rig = await openPage(browser, {
    is_pin_configured: () => {
      if (fail) throw "Secret Service not available";
      return true;
    },
    should_show_lock: () => true,
    get_lockout_state: () => unlocked,
  });
  try {
    await goto(rig.page);
    await rig.page.locator(".lock-error", { hasText: "Secret Service not available" }).waitFor();
    assert.equal(await rig.page.locator(".lock-error").getAttribute("role"), "alert");
    fail = false;
    await rig.page.keyboard.press("Enter");
    await prompt(rig.page, "Enter your PIN");
    assert.equal(count(rig, "is_pin_configured"), 2);
    assert.equal(count(rig, "init_persistence"), 1);
    await rig.page.reload();
    await prompt(rig.page, "Enter your PIN");
    assert.equal(count(rig, "init_persistence"), 2);
  } finally {
    await rig.close();
  }
});

test("set-up: fewer than 4 digits do nothing, Backspace, mismatch, the sixth digit submits, a seventh is never typed", async () => {
  const setup = [];
  const rig = await openPage(browser, {
    is_pin_configured: () => false,
    get_lockout_state: () => unlocked,
    setup_pin: ({ pin }) => {
      setup.push(pin);
      if (setup.length === 1) throw "PIN is too simple. Avoid sequential numbers (123456), repeated digits (111111), or common patterns (000000).";
    },
    get_identity: () => identity,
    get_conversations: () => [],
  });
  try {
    await goto(rig.page);
    await prompt(rig.page, "Create a PIN to protect your messages");
    const page = rig.page;
    const filled = () => page.locator(".lock-dot.filled").count();
    const field = page.getByLabel("Create a PIN to protect your messages");
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);

    await page.keyboard.type("258");
    assert.equal(await filled(), 3);
    await page.keyboard.press("Enter");
    await prompt(page, "Create a PIN to protect your messages");
    await page.keyboard.press("Backspace");
    assert.equal(await filled(), 2);
    await page.keyboard.type("x80");
    assert.equal(await filled(), 4);
    await page.keyboard.press("Enter");
    await prompt(page, "Confirm your PIN");
    assert.equal(await filled(), 0);
    await page.keyboard.type("2581");
    await page.keyboard.press("Enter");
    await page.locator(".lock-error", { hasText: "PINs do not match" }).waitFor();
    assert.equal(await page.locator(".lock-dots.shake").count(), 1);
    await prompt(page, "Create a PIN to protect your messages");

    // Six digits submit at once, twice; the core refuses the first PIN and its text is shown.
    // The seventh key is the first digit of the confirmation, never a seventh digit of the PIN.
    await page.keyboard.type("1234567");
    await prompt(page, "Confirm your PIN");
    assert.equal(await filled(), 1);
    await page.keyboard.press("Backspace");
    await page.keyboard.type("123456");
    await page.locator(".lock-error", { hasText: "PIN is too simple" }).waitFor();
    assert.deepEqual(setup, ["123456"]);
    assert.equal(await filled(), 0);
    await prompt(page, "Create a PIN to protect your messages");

    await page.keyboard.type("2580");
    await page.keyboard.press("Enter");
    await page.keyboard.type("2580");
    await page.keyboard.press("Enter");
    await screen(page, "main");
    assert.deepEqual(setup, ["123456", "2580"]);
    assert.equal(count(rig, "verify_pin"), 0);
    assert.equal(count(rig, "biometric_available"), 0);
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});

test("unlock: the core's error texts are shown, digits cleared and dots shaken; a correct PIN leads to main or genesis", async () => {
  for (const hasIdentity of [true, false]) {
    const answers = ["Wrong PIN", "PIN derivation failed: Memory allocation error", "correct"];
    const pins = [];
    let gate;
    const rig = await openPage(browser, {
      is_pin_configured: () => true,
      should_show_lock: () => true,
      get_lockout_state: () => unlocked,
      verify_pin: async ({ pin }) => {
        pins.push(pin);
        await gate?.promise;
        const a = answers.shift();
        if (a !== "correct") throw a;
        return a;
      },
      get_identity: () => {
        if (!hasIdentity) throw "No identity generated yet";
        return identity;
      },
      generate_identity: () => identity,
      get_conversations: () => [],
    });
    try {
      await goto(rig.page);
      await prompt(rig.page, "Enter your PIN");
      const page = rig.page;
      await page.keyboard.type("1357");
      await page.keyboard.press("Enter");
      await page.locator(".lock-error", { hasText: "Wrong PIN" }).waitFor();
      assert.equal(await page.locator(".lock-dots.shake").count(), 1);
      assert.equal(await page.locator(".lock-field").inputValue(), "");
      await page.keyboard.type("135799");
      await page.locator(".lock-error", { hasText: "PIN derivation failed: Memory allocation error" }).waitFor();
      gate = deferred();
      await page.keyboard.type("2580");
      await page.keyboard.press("Enter");
      await prompt(page, "Checking PIN...");
      assert.equal(await page.locator(".lock-field").inputValue(), "");
      gate.resolve();
      await screen(page, hasIdentity ? "main" : "genesis");
      assert.deepEqual(pins, ["1357", "135799", "2580"]);
      if (hasIdentity) await eventually(() => count(rig, "get_conversations") > 0);
      else assert.equal(count(rig, "get_conversations"), 0);
    } finally {
      await rig.close();
    }
  }
});

test("the lockout line is refreshed each second, takes precedence, and one lockout poll waits behind a slow PIN check", async () => {
  let remaining = 45;
  let inFlight = 0;
  let maxInFlight = 0;
  let pinLock = Promise.resolve();
  const verifyGate = deferred();
  const rig = await openPage(browser, {
    is_pin_configured: () => true,
    should_show_lock: () => true,
    get_lockout_state: async () => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await pinLock;
      inFlight--;
      const secs = remaining;
      return { failed_attempts: 4, is_locked_out: secs > 0, lockout_remaining_secs: secs, max_attempts_before_wipe: 0 };
    },
    verify_pin: async () => {
      pinLock = verifyGate.promise;
      await pinLock;
      throw "Locked out. Try again in 40 seconds";
    },
  });
  try {
    await rig.page.clock.install();
    await goto(rig.page);
    const page = rig.page;
    const line = (t) => page.locator(".lock-error", { hasText: t }).waitFor();
    await line("Too many attempts. Try again in 45 seconds");
    for (const [secs, text] of [[270, "4m 30s"], [3900, "1h 5m"], [59, "59 seconds"]]) {
      remaining = secs;
      await page.clock.runFor(1000);
      await line(`Too many attempts. Try again in ${text}`);
    }
    // A PIN check that holds the PIN lock: the poller keeps one call waiting, never a pile.
    await page.keyboard.type("1357");
    await page.keyboard.press("Enter");
    await prompt(page, "Checking PIN...");
    for (let i = 0; i < 5; i++) await page.clock.runFor(1000);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(maxInFlight, 1);
    const polls = count(rig, "get_lockout_state");
    verifyGate.resolve();
    await prompt(page, "Enter your PIN");
    // The core's lockout error is hidden behind the lockout line while it lasts, and ends with it.
    await line("Too many attempts. Try again in 59 seconds");
    remaining = 0;
    await page.clock.runFor(1000);
    await page.waitForFunction(() => document.querySelector(".lock-error")?.textContent === "");
    assert.ok(count(rig, "get_lockout_state") <= polls + 3);
    // A lockout answer that the state no longer confirms goes at the next poll.
    await page.keyboard.type("1357");
    await page.keyboard.press("Enter");
    await line("Locked out. Try again in 40 seconds");
    await page.clock.runFor(1000);
    await page.waitForFunction(() => document.querySelector(".lock-error")?.textContent === "");
  } finally {
    await rig.close();
  }
});

test("past the lock only once persistence has settled: set-up, unlock and no lock", async () => {
  const cases = [
    { name: "set-up", answers: { is_pin_configured: () => false, get_identity: () => { throw "No identity generated yet"; } }, pins: ["2580", "2580"], next: "genesis" },
    { name: "unlock", answers: { is_pin_configured: () => true, should_show_lock: () => true, verify_pin: () => "correct", get_identity: () => identity }, pins: ["2580"], next: "main" },
    { name: "no lock", answers: { is_pin_configured: () => true, should_show_lock: () => false, get_identity: () => identity }, pins: [], next: "main" },
  ];
  for (const c of cases) {
    const persisted = deferred();
    const rig = await openPage(browser, {
      get_lockout_state: () => unlocked,
      get_conversations: () => [],
      init_persistence: () => persisted.promise,
      ...c.answers,
    });
    try {
      await goto(rig.page);
      for (const pin of c.pins) {
        await rig.page.locator(".lock-field").waitFor();
        await rig.page.keyboard.type(pin);
        await rig.page.keyboard.press("Enter");
      }
      if (c.pins.length > 0) await eventually(() => names(rig).includes(c.name === "set-up" ? "setup_pin" : "verify_pin"), c.name);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await rig.page.locator('.screen[data-screen="pin"]').count(), 1, c.name);
      for (const early of ["get_identity", "get_conversations", "generate_identity"]) assert.equal(count(rig, early), 0, `${c.name}: ${early}`);
      persisted.resolve(null);
      await screen(rig.page, c.next);
    } finally {
      await rig.close();
    }
  }
});

test("duress: the decoy is active before any list is drawn; a failed activation stays on the lock screen", async () => {
  for (const activationFails of [false, true]) {
    let decoy = false;
    const persisted = deferred();
    const order = [];
    const real = [{ id: "c1", display_name: "Real Friend", last_message_preview: "secret plans", last_message_time: 2, unread_count: 0, is_group: false }];
    const fake = [{ id: "d1", display_name: "Mom", last_message_preview: "Just yourself! See you at 6", last_message_time: 1, unread_count: 0, is_group: false }];
    const rig = await openPage(browser, {
      is_pin_configured: () => true,
      should_show_lock: () => true,
      get_lockout_state: () => unlocked,
      init_persistence: async () => {
        await persisted.promise;
        order.push("persistence");
      },
      verify_pin: () => "duress",
      activate_decoy_vault: () => {
        order.push("decoy");
        if (activationFails) throw "Database not initialized";
        decoy = true;
      },
      get_conversations: () => {
        order.push("list");
        return decoy ? fake : real;
      },
      get_identity: () => identity,
    });
    try {
      // Every change of the document is checked, text and attributes (titles, labels) alike.
      await rig.page.addInitScript(() => {
        window.__seen = [];
        window.__checks = 0;
        new MutationObserver(() => {
          window.__checks++;
          const html = document.documentElement.outerHTML;
          if (html.includes("Real Friend") || html.includes("secret plans")) window.__seen.push(html);
        }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
      });
      await goto(rig.page);
      await prompt(rig.page, "Enter your PIN");
      await rig.page.keyboard.type("9999");
      await rig.page.keyboard.press("Enter");
      await prompt(rig.page, "Checking PIN...");
      await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(order, [], "the decoy waits for persistence");
      persisted.resolve();
      if (activationFails) {
        await rig.page.locator(".lock-error", { hasText: "Database not initialized" }).waitFor();
        await prompt(rig.page, "Enter your PIN");
        assert.equal(await rig.page.locator(".lock-field").inputValue(), "");
        await new Promise((r) => setTimeout(r, 300));
        assert.deepEqual(order, ["persistence", "decoy"]);
      } else {
        await screen(rig.page, "main");
        // The main screen really draws the list it is given: the decoy's rows are there.
        await rig.page.locator(".conversation-row", { hasText: "Mom" }).waitFor();
        await rig.page.locator(".conversation-row", { hasText: "Just yourself! See you at 6" }).waitFor();
        assert.deepEqual(order.slice(0, 3), ["persistence", "decoy", "list"]);
        assert.ok(!order.slice(3).some((o) => o !== "list"));
        // Nor after a further poll: nothing of the real list ever appears.
        await eventually(() => order.filter((o) => o === "list").length >= 2, "a second poll");
        assert.ok(await rig.page.evaluate(() => window.__checks > 0));
      }
      assert.deepEqual(await rig.page.evaluate(() => window.__seen), []);
      assert.equal(count(rig, "get_identity"), 0);
    } finally {
      await rig.close();
    }
  }
});

test("the fingerprint button shows only when available outside set-up, sends the reason and unlocks on true", async () => {
  for (const available of [true, false]) {
    const rig = await openPage(browser, {
      is_pin_configured: () => true,
      should_show_lock: () => true,
      get_lockout_state: () => unlocked,
      biometric_available: () => available,
      biometric_authenticate: () => true,
      get_identity: () => identity,
      get_conversations: () => [],
    });
    try {
      await goto(rig.page);
      await prompt(rig.page, "Enter your PIN");
      await eventually(() => count(rig, "biometric_available") === 1);
      const button = rig.page.getByRole("button", { name: "Use fingerprint" });
      if (available) await button.waitFor();
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(await button.count(), available ? 1 : 0);
      if (available) {
        await button.click();
        await screen(rig.page, "main");
        assert.deepEqual(rig.calls.find((c) => c.cmd === "biometric_authenticate").args, { reason: "Unlock ZOLV" });
      }
    } finally {
      await rig.close();
    }
  }
  const rig = await openPage(browser, { is_pin_configured: () => false, biometric_available: () => true, get_lockout_state: () => unlocked });
  try {
    await goto(rig.page);
    await prompt(rig.page, "Create a PIN");
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(count(rig, "biometric_available"), 0);
    assert.equal(await rig.page.getByRole("button", { name: "Use fingerprint" }).count(), 0);
  } finally {
    await rig.close();
  }
});

test("a click anywhere gives the focus back to the PIN field", async () => {
  const rig = await openPage(browser, { is_pin_configured: () => true, should_show_lock: () => true, get_lockout_state: () => unlocked });
  try {
    await goto(rig.page);
    await prompt(rig.page, "Enter your PIN");
    await rig.page.evaluate(() => document.activeElement.blur());
    await rig.page.locator(".lock-title").click();
    assert.equal(await rig.page.evaluate(() => document.activeElement?.classList.contains("lock-field")), true);
    await rig.page.mouse.click(5, 5);
    assert.equal(await rig.page.evaluate(() => document.activeElement?.classList.contains("lock-field")), true);
  } finally {
    await rig.close();
  }
});

test("wired: one list poller behind the unlock, the real screens and back, the root's toasts, and the encrypt sound after a send", async () => {
  let inFlight = 0;
  let most = 0;
  const messages = [];
  const rig = await openPage(browser, {
    is_pin_configured: () => true,
    should_show_lock: () => false,
    get_lockout_state: () => unlocked,
    get_identity: () => identity,
    get_conversations: async () => {
      most = Math.max(most, ++inFlight);
      await new Promise((r) => setTimeout(r, 300));
      inFlight--;
      return [{ id: "a", display_name: "Alice", last_message_preview: "", last_message_time: 0, unread_count: 0, is_group: false }];
    },
    get_messages: () => messages,
    get_pinned_messages: () => [],
    send_message: ({ plaintext }) => {
      messages.push({ id: `m${messages.length}`, conversation_id: "a", text: plaintext, timestamp: Date.now(), is_mine: true, status: "sent", encrypted_size: 0, ratchet_message_number: 0, reactions: [] });
      return messages.at(-1);
    },
  });
  try {
    // Counts the tones the page starts (three per sound).
    await rig.page.addInitScript(() => {
      window.__tones = 0;
      window.AudioContext = class {
        constructor() {
          this.state = "running";
          this.currentTime = 0;
          this.destination = {};
        }
        resume() {
          return Promise.resolve();
        }
        createOscillator() {
          window.__tones++;
          return { type: "", frequency: {}, connect: (g) => g, start() {}, stop() {} };
        }
        createGain() {
          const param = { setValueAtTime() {}, linearRampToValueAtTime() {} };
          return { gain: param, connect: (d) => d };
        }
      };
    });
    await goto(rig.page);
    await screen(rig.page, "main");
    await rig.page.locator(".conversation-row", { hasText: "Alice" }).waitFor();
    await rig.page.locator(".conv-none").waitFor();

    // A real screen from the palette and back, the list still there.
    await rig.page.keyboard.press("Control+K");
    await rig.page.getByRole("option", { name: "Open Settings" }).click();
    await rig.page.getByRole("heading", { name: "SETTINGS" }).waitFor();
    await rig.page.locator(".setting-row", { hasText: "Sound Effects" }).getByRole("button", { name: "OFF" }).click();
    await eventually(() => rig.page.evaluate(() => window.__tones === 3), "the sample sound");
    await rig.page.getByRole("button", { name: "Back" }).click();
    await screen(rig.page, "main");
    await rig.page.locator(".conversation-row", { hasText: "Alice" }).waitFor();

    // The root's toast region carries the main screen's toasts.
    await rig.page.keyboard.press("Control+K");
    await rig.page.getByRole("option", { name: "Share file" }).click();
    await rig.page.locator(".toast-region .toast", { hasText: "Select a conversation first to share a file" }).waitFor();

    // A send through the composer: its bubble, the list asked again, the encrypt sound.
    await rig.page.locator(".conversation-row", { hasText: "Alice" }).click();
    const before = count(rig, "get_conversations");
    await rig.page.getByRole("textbox", { name: "Message" }).fill("hello");
    await rig.page.getByRole("button", { name: "Send" }).click();
    await rig.page.locator(".conv-row.mine", { hasText: "hello" }).waitFor();
    await eventually(() => rig.page.evaluate(() => window.__tones === 6), "the encrypt sound");
    await eventually(() => count(rig, "get_conversations") > before, "the list asked again");
    assert.equal(most, 1, "one get_conversations in flight at a time");

    // Data protection: cancelled, it leads to genesis (which ends on main).
    await rig.page.keyboard.press("Control+K");
    await rig.page.getByRole("option", { name: "Activate Data Protection" }).click();
    await rig.page.getByRole("heading", { name: "DATA PROTECTION" }).waitFor();
    await rig.page.getByRole("button", { name: "Cancel" }).click();
    await screen(rig.page, "genesis");
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});
