// The command palette and the shortcuts in Chromium with the fake bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { conv, launch, openMain } from "./main-rig.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const LABELS = [
  "New conversation",
  "Send payment",
  "Share file",
  "Add new contact",
  "Look up by username",
  "Switch to Maximum Privacy",
  "Enter Travel Mode",
  "View conversation health",
  "Activate Data Protection",
  "Open Settings",
  "View my identity",
  "Open wallet",
  "Toggle Focus Mode",
  "Toggle Crypto Activity",
];

const items = (page) => page.locator(".palette-text").allTextContents();
const highlighted = (page) => page.locator('[role=option][aria-selected="true"] .palette-text').textContent();
const isOpen = async (page) => (await page.locator(".palette-box").count()) === 1;

test("shortcuts: Ctrl+K and Meta+K open the palette, Shift or Alt variants do not; Escape closes; Ctrl+Shift+F toggles focus mode", async () => {
  const rig = await openMain(browser);
  const { page } = rig;
  try {
    for (const combo of ["Control+Shift+K", "Control+Alt+K", "Meta+Shift+K", "k"]) {
      await page.keyboard.press(combo);
      assert.equal(await isOpen(page), false, combo);
    }
    for (const combo of ["Control+K", "Meta+K", "Control+k"]) {
      await page.keyboard.press(combo);
      assert.equal(await isOpen(page), true, combo);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "combobox");
      await page.keyboard.press("Shift+Escape");
      assert.equal(await isOpen(page), true, "Escape with a modifier keeps it");
      await page.keyboard.press("Escape");
      assert.equal(await isOpen(page), false);
    }
    await page.keyboard.press("Control+Shift+F");
    assert.equal(await page.locator(".sidebar").count(), 0);
    await page.keyboard.press("Meta+Shift+F");
    assert.equal(await page.locator(".sidebar").count(), 1);
    await page.keyboard.press("Control+K");
    await page.mouse.click(5, 5);
    assert.equal(await isOpen(page), false, "a click outside closes it");
  } finally {
    await rig.close();
  }
});

test("the list: all fourteen in order, fuzzy search, highlight moves with arrows and resets on typing", async () => {
  const rig = await openMain(browser);
  const { page } = rig;
  try {
    await page.keyboard.press("Control+K");
    assert.deepEqual(await items(page), LABELS);
    assert.deepEqual(await page.locator(".palette-tag").allTextContents(), [
      "MSG", "PAY", "FILE", "+", "@", "MAX", "TRV", "HST", "DEL", "SET", "ID", "WAL", "FOC", "CRY",
    ]);
    assert.equal(await highlighted(page), "New conversation");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await highlighted(page), "Share file");
    await page.keyboard.press("ArrowUp");
    assert.equal(await highlighted(page), "Send payment");
    for (let i = 0; i < 20; i++) await page.keyboard.press("ArrowDown");
    assert.equal(await highlighted(page), "Toggle Crypto Activity");
    await page.keyboard.type("setings");
    assert.equal((await items(page))[0], "Open Settings");
    assert.equal(await highlighted(page), "Open Settings");
    await page.keyboard.press("ArrowDown");
    assert.notEqual(await highlighted(page), "Open Settings");
    await page.keyboard.press("Backspace");
    assert.equal(await highlighted(page), (await items(page))[0], "typing resets the highlight");
    const combobox = page.getByRole("combobox");
    assert.equal(await combobox.getAttribute("aria-controls"), "palette-list");
    assert.equal(
      await combobox.getAttribute("aria-activedescendant"),
      await page.locator('[role=option][aria-selected="true"]').getAttribute("id"),
    );
    await page.keyboard.type("qqqqqqqqqq");
    assert.deepEqual(await items(page), []);
    await page.keyboard.press("Enter");
    assert.equal(await isOpen(page), true, "Enter on no results does nothing");
  } finally {
    await rig.close();
  }
});

// What the screen shows after an action: the toast, an open dialog, the full screen, the modes.
async function observe(page) {
  return page.evaluate(() => ({
    toast: document.querySelector(".toast-region .toast")?.textContent || null,
    dialog: document.querySelector("[role=dialog] h2")?.textContent || null,
    screen: document.querySelector(".panel-screen h1")?.textContent || null,
    focus: !document.querySelector(".sidebar") && !!document.querySelector(".main-screen"),
    crypto: !!document.querySelector(".crypto-panel"),
    palette: !!document.querySelector(".palette-box"),
  }));
}

async function runAll(page, selectFirst) {
  const seen = {};
  for (const label of LABELS) {
    await page.evaluate(() => window.__clearToast());
    await page.waitForFunction(() => !document.querySelector(".toast-region .toast"));
    if (selectFirst) {
      const row = page.locator(".conversation-row").first();
      if (await row.count()) await row.click();
    }
    await page.keyboard.press("Control+K");
    await page.getByRole("option", { name: label }).click();
    await page.waitForFunction(
      () =>
        document.querySelector(".toast-region .toast")?.textContent ||
        document.querySelector("[role=dialog]") ||
        document.querySelector(".panel-screen") ||
        !document.querySelector(".sidebar") ||
        document.querySelector(".crypto-panel"),
    );
    const o = await observe(page);
    seen[label] = Object.fromEntries(Object.entries(o).filter(([, v]) => v !== null && v !== false));
    // undo
    if (o.dialog) await page.keyboard.press("Escape");
    if (o.screen === "DATA PROTECTION") {
      await page.getByRole("button", { name: "Cancel" }).click();
      await page.locator("#genesis-stand-in button").click();
    } else if (o.screen) await page.getByRole("button", { name: "Back" }).click();
    if (o.focus) await page.keyboard.press("Control+Shift+F");
    if (o.crypto) await page.getByRole("button", { name: "Close crypto activity" }).click();
    await page.locator(".sidebar").waitFor();
  }
  return seen;
}

test("each entry's action with no conversation, and with one selected, including the error toast", async () => {
  let fail = false;
  const answers = {
    toggle_privacy_mode: () => {
      if (fail) throw "Database not initialized";
      return "Maximum";
    },
    toggle_travel_mode: () => true,
  };
  const health = "Texts are end-to-end encrypted; files, receipts and reactions use the peer connection's encryption";
  let rig = await openMain(browser, answers);
  try {
    assert.deepEqual(await runAll(rig.page, false), {
      "New conversation": { dialog: "ADD CONTACT" },
      "Send payment": { toast: "Add a contact first to send a payment", dialog: "ADD CONTACT" },
      "Share file": { toast: "Select a conversation first to share a file" },
      "Add new contact": { dialog: "ADD CONTACT" },
      "Look up by username": { dialog: "@ USERNAME LOOKUP" },
      "Switch to Maximum Privacy": { toast: "Privacy mode: Maximum" },
      "Enter Travel Mode": { toast: "Travel mode: ON" },
      "View conversation health": { toast: health },
      "Activate Data Protection": { screen: "DATA PROTECTION" },
      "Open Settings": { screen: "SETTINGS" },
      "View my identity": { screen: "YOUR IDENTITY" },
      "Open wallet": { screen: "WALLET" },
      "Toggle Focus Mode": { focus: true },
      "Toggle Crypto Activity": { crypto: true },
    });
  } finally {
    await rig.close();
  }
  rig = await openMain(browser, { ...answers, get_conversations: () => [conv("a", "Alice")] });
  try {
    await rig.page.locator(".conversation-row").waitFor();
    const seen = await runAll(rig.page, true);
    assert.deepEqual(seen["New conversation"], { toast: "Select a contact from the sidebar" });
    assert.deepEqual(seen["Send payment"], { screen: "WALLET" });
    assert.deepEqual(seen["Share file"], { toast: "Attach a file with + in the composer" });
    assert.deepEqual(seen["Add new contact"], { dialog: "ADD CONTACT" });
    assert.deepEqual(seen["Toggle Crypto Activity"], { crypto: true });
    fail = true;
    await rig.page.keyboard.press("Control+K");
    await rig.page.getByRole("option", { name: "Switch to Maximum Privacy" }).click();
    await rig.page.locator(".toast-region .toast", { hasText: "Error: Database not initialized" }).waitFor();
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});
