// The crypto panel and the settings, identity, data protection and wallet screens in Chromium
// with the fake bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { emptyStatus, launch, openMain } from "./main-rig.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const callsOf = (rig, cmd) => rig.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

async function palette(page, label) {
  await page.keyboard.press("Control+K");
  await page.getByRole("option", { name: label }).click();
}

// Texts the core's behaviour contradicts; none may appear on any screen.
const UNTRUE = [
  "Post-quantum keys ready",
  "FIPS 203",
  "E2E pipeline verified",
  "X3DH",
  "ML-KEM",
  "Double Ratchet",
  "Compromising one key",
  "Tor circuit",
  "Mixnet",
  "Standby",
  "Peers on LAN",
  "5-hop",
  "3-hop",
  "cover traffic",
  "steganography",
  "Shows decoy data when activated under duress",
  "Check for messages when app is minimized",
  "Every 15 min",
  "Customize notifications per contact",
  "scan QR",
  "All conversations end-to-end encrypted",
  "drag and drop",
  "Cmd+K",
  "Bonjour",
];
export function assertTruthful(text, where) {
  for (const t of UNTRUE) assert.ok(!text.includes(t), `${where} shows "${t}"`);
}

test("crypto panel: counters follow the core within a second, Last Error comes and goes, byte texts", async () => {
  let stats = { messages_encrypted: 0, messages_decrypted: 0, ratchet_steps: 0, sealed_sender_wraps: 0, bytes_encrypted: 0 };
  let fail = null;
  const rig = await openMain(
    browser,
    {
      get_crypto_stats: () => {
        if (fail) throw fail;
        return stats;
      },
      get_network_status: () => ({ ...emptyStatus, running: true, peer_count: 2, local_peer_id: "12D3KooWAbCdEfGhIjKlMnOp" }),
    },
    (page) => page.clock.install(),
  );
  const { page } = rig;
  const panel = page.locator(".crypto-panel");
  const value = (label) => panel.locator(".crypto-row", { has: page.locator(`dt:text-is("${label}")`) }).locator("dd").first().textContent();
  try {
    await palette(page, "Toggle Crypto Activity");
    await panel.waitFor();
    await page.clock.runFor(1000);
    assert.equal(await value("Bytes encrypted"), "0 B");
    assert.equal(await value("Status"), "PENDING");
    assert.ok((await panel.textContent()).includes("Awaiting first message"));
    for (const [bytes, text] of [
      [1023, "1023 B"],
      [1024, "1.0 KB"],
      [1048576, "1.00 MB"],
    ]) {
      stats = { messages_encrypted: 3, messages_decrypted: 2, ratchet_steps: 5, sealed_sender_wraps: 3, bytes_encrypted: bytes };
      await page.clock.runFor(1000);
      await page.waitForFunction((t) => document.querySelector(".crypto-panel")?.textContent.includes(t), text);
    }
    assert.equal(await value("Messages encrypted"), "3");
    assert.equal(await value("Ratchet steps"), "5");
    assert.equal(await value("Unique keys used"), "5");
    assert.ok((await panel.textContent()).includes("Texts encrypted end-to-end"));
    fail = "state poisoned";
    await page.clock.runFor(1000);
    await panel.locator(".crypto-error", { hasText: "state poisoned" }).waitFor();
    fail = null;
    await page.clock.runFor(1000);
    await panel.locator(".crypto-error").waitFor({ state: "detached" });
    const text = await panel.textContent();
    for (const want of [
      "X25519 handshake",
      "Hash ratchet (HMAC-SHA256) after one X25519 step",
      "Post-quantumNone",
      "A leaked message key reveals only its message; a leaked chain key reveals the later messages of its chain.",
      "StatusONLINE",
      "Peers discovered2",
      "Batchingshuffled, up to 50 ms delay",
      "PeerId: 12D3KooWAbCdEfGh...",
    ]) {
      assert.ok(text.includes(want), want);
    }
    assertTruthful(text, "crypto panel");
    assert.match(await value("Session uptime"), /^00:00:0[4-9]$/);
  } finally {
    await rig.close();
  }
});

test("settings: theme sets the properties and the storage key; the travel PIN form; the truthful texts", async () => {
  let duressFail = null;
  let travel = false;
  const rig = await openMain(browser, {
    get_privacy_mode: () => "Standard",
    get_travel_mode: () => travel,
    toggle_privacy_mode: () => "Maximum",
    toggle_travel_mode: () => (travel = !travel),
    setup_duress_pin: () => {
      if (duressFail) throw duressFail;
    },
  });
  const { page } = rig;
  try {
    await palette(page, "Open Settings");
    await page.getByRole("heading", { name: "SETTINGS" }).waitFor();
    assertTruthful(await page.locator(".panel-screen").textContent(), "settings");
    await page.getByRole("button", { name: "Standard" }).click();
    await page.getByRole("button", { name: "Maximum" }).waitFor();

    await page.getByRole("button", { name: "Midnight Blue" }).click();
    const props = await page.evaluate(() => {
      const s = document.documentElement.style;
      return [s.getPropertyValue("--zolv-bg"), s.getPropertyValue("--zolv-accent"), localStorage.getItem("zolv-theme-config")];
    });
    assert.deepEqual(props, ["#0A0F1A", "#1A6BCC", '{"themeId":"midnight-blue","fontId":"ibm-plex-mono","fontSize":1}']);
    assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), ["zolv-theme-config"]);

    await page.getByRole("button", { name: "Set up" }).click();
    const [pin, confirm] = [page.getByLabel("Travel PIN"), page.getByLabel("Confirm")];
    const enable = page.getByRole("button", { name: "Enable Travel Mode" });
    await pin.pressSequentially("1a2b3");
    assert.equal(await pin.inputValue(), "123");
    assert.equal(await enable.isDisabled(), true);
    await pin.pressSequentially("4567890");
    assert.equal(await pin.inputValue(), "123456", "stops at six digits");
    await confirm.pressSequentially("123457");
    await enable.click();
    await page.getByText("PINs do not match").waitFor();
    await page.getByRole("button", { name: "121212" }).click();
    assert.deepEqual([await pin.inputValue(), await confirm.inputValue()], ["121212", "121212"]);
    assert.deepEqual(await page.locator(".travel-suggestions button").allTextContents(), ["111111", "123456", "000000", "121212"]);
    duressFail = "Duress PIN must differ from the real PIN";
    await enable.click();
    await page.getByText("Duress PIN must differ from the real PIN").waitFor();
    assert.equal(callsOf(rig, "toggle_travel_mode").length, 0);
    duressFail = null;
    await enable.click();
    await page.locator(".travel-form").waitFor({ state: "detached" });
    assert.deepEqual(
      rig.calls.filter((c) => ["setup_duress_pin", "toggle_travel_mode"].includes(c.cmd)),
      [
        { cmd: "setup_duress_pin", args: { duressPin: "121212" } },
        { cmd: "setup_duress_pin", args: { duressPin: "121212" } },
        { cmd: "toggle_travel_mode", args: {} },
      ],
    );
    assert.equal(await page.getByRole("button", { name: "ON", exact: true }).count(), 2);
    await page.getByRole("button", { name: "Active" }).click();
    await page.waitForFunction(() => true);
    assert.deepEqual(callsOf(rig, "toggle_mesh"), [{ enabled: true }]);
  } finally {
    await rig.close();
  }
});

test("data protection: 'delete' keeps it disabled; success clears the page state and shows genesis; failure shows the error", async () => {
  let fail = "panic delete failed: Permission denied";
  let release;
  const rig = await openMain(
    browser,
    {
      get_conversations: () => [{ id: "a", display_name: "Alice", last_message_preview: "", last_message_time: 0, unread_count: 0, is_group: false }],
      activate_panic_mode: () =>
        new Promise((resolve, reject) => {
          release = () => (fail ? reject(fail) : resolve(null));
        }),
    },
    (page) => page.clock.install(),
  );
  const { page } = rig;
  try {
    await palette(page, "Activate Data Protection");
    const button = page.getByRole("button", { name: "Activate Data Protection" });
    const field = page.getByPlaceholder("DELETE");
    for (const typed of ["delete", "DELETE ", "DELET"]) {
      await field.fill(typed);
      assert.equal(await button.isDisabled(), true, typed);
    }
    await field.fill("DELETE");
    await button.click();
    await page.clock.runFor(600);
    release();
    await page.getByText("Data protection failed: panic delete failed: Permission denied").waitFor();
    const stopped = await page.locator("[role=progressbar]").getAttribute("aria-valuenow");
    await page.clock.runFor(5000);
    assert.equal(await page.locator("[role=progressbar]").getAttribute("aria-valuenow"), stopped, "the bar stops");
    assert.equal(await page.locator("#genesis-stand-in").count(), 0, "never done after a failure");
    await page.getByRole("button", { name: "Back" }).click();
    await page.locator("#genesis-stand-in button").click();

    fail = null;
    await page.locator(".conversation-row").click();
    await page.locator('.conversation[data-conversation-id="a"]').waitFor({ state: "attached" });
    await palette(page, "Activate Data Protection");
    await page.getByPlaceholder("DELETE").fill("DELETE");
    await page.getByRole("button", { name: "Activate Data Protection" }).click();
    await page.evaluate(() => {
      window.__bar = [];
      const bar = document.querySelector("[role=progressbar]");
      window.__bar.push(bar.getAttribute("aria-valuenow"));
      new MutationObserver(() => window.__bar.push(bar.getAttribute("aria-valuenow"))).observe(bar, { attributes: true });
    });
    for (const ms of [200, 400, 800, 500, 500, 300, 200]) await page.clock.runFor(ms);
    release();
    await page.waitForFunction(() => document.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow") === "100");
    assert.deepEqual(await page.evaluate(() => window.__bar), ["0", "15", "25", "50", "65", "80", "90", "95", "100"]);
    await page.clock.runFor(300);
    await page.getByText("All data deleted").waitFor();
    await page.clock.runFor(500);
    await page.locator("#genesis-stand-in button").click();
    await page.locator(".conv-none").waitFor();
    assert.equal(callsOf(rig, "activate_panic_mode").length, 2);
  } finally {
    await rig.close();
  }
});

test("identity and wallet screens", async () => {
  const hash = Array.from({ length: 32 }, (_, i) => (i === 10 || i === 11 ? 255 : 0));
  const rig = await openMain(browser, {
    get_identity: () => ({
      public_key_hex: "ab".repeat(32),
      public_key_hash_hex: "00".repeat(32),
      public_key_bytes: [],
      hash_bytes: hash,
      fingerprint: "00000000 00000000 00000000 00000000",
    }),
    get_wallet_balance: () => ({ balance_cents: 0, display: "$0.00" }),
  });
  const { page } = rig;
  try {
    await palette(page, "View my identity");
    await page.locator(".identity-key").waitFor();
    assert.equal(await page.locator(".identity-key").textContent(), Array(16).fill("ABAB").join(" "));
    assert.equal(await page.locator(".identity-disc").evaluate((e) => getComputedStyle(e).backgroundColor), "rgb(184, 46, 46)");
    await page.getByRole("button", { name: "Copy public key" }).click();
    await page.getByRole("button", { name: "Copied (auto-clears in 30s)" }).waitFor();
    assert.deepEqual(callsOf(rig, "copy_secure"), [{ text: "ab".repeat(32) }]);
    await page.getByRole("button", { name: "Back" }).click();
    await palette(page, "Open wallet");
    await page.locator(".wallet-balance", { hasText: "$0.00" }).waitFor();
    assert.ok((await page.locator(".panel-screen").textContent()).includes("No transactions yet"));
  } finally {
    await rig.close();
  }
});
