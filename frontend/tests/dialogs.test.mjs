// The add-contact, lookup, starred and rules dialogs in Chromium with the fake bridge.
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

const callsOf = (rig, cmd) => rig.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const focusedName = (page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);

test("add contact: a blank key becomes 64 hex digits; the new conversation is selected; focus stays inside and returns", async () => {
  let list = [];
  let fail = null;
  const rig = await openMain(browser, {
    get_conversations: () => list,
    add_contact: ({ displayName, publicKeyHex }) => {
      if (fail) throw fail;
      list = [...list, conv(`c-${displayName}`, displayName)];
      return { id: "x", display_name: displayName, public_key_hex: publicKeyHex, conversation_id: `c-${displayName}` };
    },
  });
  const { page } = rig;
  try {
    const opener = page.getByRole("button", { name: "Add contact", exact: true });
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "ADD CONTACT" });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.placeholder), "e.g. Alice");
    const submit = dialog.getByRole("button", { name: "Add contact" });
    assert.equal(await submit.isDisabled(), true);
    for (let i = 0; i < 6; i++) await page.keyboard.press("Tab");
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, "Tab stays in the dialog");
    await page.keyboard.press("Escape");
    assert.equal(await dialog.count(), 0);
    assert.equal(await focusedName(page), "Add contact", "focus returns to the opener");

    await opener.click();
    await page.getByPlaceholder("e.g. Alice").fill("  Ada  ");
    fail = "Invalid public key: bad hex";
    await page.getByPlaceholder("Paste their public key (optional)").fill("zz");
    await dialog.getByRole("button", { name: "Add contact" }).click();
    await dialog.getByText("Failed to add contact: Invalid public key: bad hex").waitFor();
    fail = null;
    await page.getByPlaceholder("Paste their public key (optional)").fill("   ");
    await dialog.getByRole("button", { name: "Add contact" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.locator('.conversation[data-conversation-id="c-Ada"]').waitFor({ state: "attached" });
    await page.locator(".conversation-row", { hasText: "Ada" }).waitFor();
    const calls = callsOf(rig, "add_contact");
    assert.equal(calls.length, 2);
    assert.deepEqual(calls[0], { displayName: "Ada", publicKeyHex: "zz" });
    assert.equal(calls[1].displayName, "Ada");
    assert.match(calls[1].publicKeyHex, /^[0-9a-f]{64}$/);

    await page.locator(".main-screen").click({ position: { x: 600, y: 10 } });
    await opener.click();
    await page.mouse.click(5, 590);
    assert.equal(await dialog.count(), 0, "a click outside closes it");
  } finally {
    await rig.close();
  }
});

test("lookup: the query in lower case, the null answer, a found bundle added under the typed name, failures", async () => {
  const answers = { ada: "BUNDLE-HEX", boom: null };
  const rig = await openMain(browser, {
    lookup_username: ({ username }) => {
      if (username === "down") throw "HTTP client error: identity lookup service not configured";
      return answers[username] ?? null;
    },
    add_contact: ({ displayName }) => {
      if (displayName === "Bad") throw "Invalid public key";
      return { id: "x", display_name: displayName, public_key_hex: "", conversation_id: "c-new" };
    },
  });
  const { page } = rig;
  try {
    await page.keyboard.press("Control+K");
    await page.getByRole("option", { name: "Look up by username" }).click();
    const dialog = page.getByRole("dialog", { name: "@ USERNAME LOOKUP" });
    const field = page.getByPlaceholder("Enter username...");
    await field.press("Enter");
    assert.equal(callsOf(rig, "lookup_username").length, 0, "blank does nothing");
    await field.fill("  Nobody ");
    await field.press("Enter");
    await dialog.getByText("Username not found").waitFor();
    await field.fill("Down");
    await dialog.getByRole("button", { name: "Search" }).click();
    await dialog.getByText("Lookup failed: HTTP client error: identity lookup service not configured").waitFor();
    await field.fill(" ADA ");
    await field.press("Enter");
    await dialog.getByText("Found: @ADA").waitFor();
    await dialog.getByText("BUNDLE-HEX").waitFor();
    await dialog.getByRole("button", { name: "Add contact" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.locator('.conversation[data-conversation-id="c-new"]').waitFor({ state: "attached" });
    assert.deepEqual(callsOf(rig, "lookup_username"), [{ username: "nobody" }, { username: "down" }, { username: "ada" }]);
    assert.deepEqual(callsOf(rig, "add_contact"), [{ displayName: "ADA", publicKeyHex: "BUNDLE-HEX" }]);
  } finally {
    await rig.close();
  }
});

test("starred: ids resolved through the listed conversations, unknown ids left out; unstar; a row selects its conversation", async () => {
  const msg = (id, conversation_id, text, is_mine, timestamp) => ({ id, conversation_id, text, timestamp, is_mine, status: "sent" });
  const messages = {
    a: [msg("m1", "a", "from Alice", false, Date.parse("2025-01-02T10:00:00Z")), msg("m2", "a", "mine", true, Date.parse("2026-03-10T09:30:00Z"))],
    b: [msg("m3", "b", "group text", false, 0)],
  };
  const rig = await openMain(
    browser,
    {
      get_conversations: () => [conv("a", "Alice"), conv("b", "Team", { is_group: true })],
      get_starred_messages: () => ["m2", "gone", "m1"],
      get_messages: ({ conversationId }) => messages[conversationId] ?? [],
    },
    async (page) => {
      const s = await page.context().newCDPSession(page);
      await s.send("Emulation.setTimezoneOverride", { timezoneId: "UTC" });
      await page.clock.install({ time: Date.parse("2026-03-10T12:00:00Z") });
    },
  );
  const { page } = rig;
  try {
    await page.locator(".conversation-row").nth(1).waitFor();
    await page.getByRole("button", { name: "Starred messages" }).click();
    const dialog = page.getByRole("dialog", { name: "Starred Messages" });
    await dialog.locator(".zolv-starred li").nth(1).waitFor();
    const rows = await dialog.locator(".zolv-starred-row").evaluateAll((els) =>
      els.map((e) => [...e.querySelectorAll("bdi, span span, .zolv-starred-text")].map((x) => x.textContent)),
    );
    assert.deepEqual(rows, [
      ["You", "Alice", "09:30", "mine"],
      ["Alice", "Alice", "Jan 2, 2025", "from Alice"],
    ]);
    await dialog.getByRole("button", { name: "Unstar" }).first().click();
    await page.waitForFunction(() => document.querySelectorAll(".zolv-starred li").length === 1);
    assert.deepEqual(callsOf(rig, "unstar_message"), [{ messageId: "m2", conversationId: "a" }]);
    await dialog.locator(".zolv-starred-row").click();
    await dialog.waitFor({ state: "detached" });
    await page.locator('.conversation[data-conversation-id="a"]').waitFor({ state: "attached" });
  } finally {
    await rig.close();
  }
});

test("rules: the ruleJson of a new rule, the switch writes the stored rule with enabled flipped, delete", async () => {
  let rules = [{ action: "mute", condition_type: "mentioned", condition_value: "@", enabled: true, id: "r1", extra: 7 }];
  const rig = await openMain(browser, {
    get_notification_rules: () => rules,
    set_notification_rule: ({ ruleJson }) => {
      const r = JSON.parse(ruleJson);
      rules = rules.some((x) => x.id === r.id) ? rules.map((x) => (x.id === r.id ? r : x)) : [...rules, r];
    },
    delete_notification_rule: ({ ruleId }) => {
      rules = rules.filter((r) => r.id !== ruleId);
    },
  });
  const { page } = rig;
  try {
    await page.keyboard.press("Control+K");
    await page.getByRole("option", { name: "Open Settings" }).click();
    await page.getByRole("button", { name: "Configure" }).click();
    const dialog = page.getByRole("dialog", { name: "Notification Rules" });
    await dialog.locator(".zolv-rule-text").first().waitFor();
    assert.equal(await dialog.locator(".zolv-rule-text").textContent(), "If @mentioned Then: Mute");
    await dialog.getByRole("button", { name: "+ Add Rule" }).click();
    assert.equal(await dialog.getByRole("combobox").first().inputValue(), "contains_keyword");
    await dialog.getByPlaceholder("keyword").fill("   ");
    await dialog.getByPlaceholder("keyword").press("Enter");
    await dialog.getByPlaceholder("keyword").fill(" urgent ");
    await dialog.getByRole("combobox").nth(1).selectOption("notify_urgent");
    await dialog.getByPlaceholder("keyword").press("Enter");
    await dialog.locator(".zolv-rule-text").nth(1).waitFor();
    assert.equal(await dialog.locator(".zolv-rule-text").nth(1).textContent(), 'If Contains keyword = "urgent" Then: Notify (urgent)');
    const sets = callsOf(rig, "set_notification_rule");
    assert.equal(sets.length, 1);
    const added = JSON.parse(sets[0].ruleJson);
    assert.deepEqual(Object.keys(added), ["action", "condition_type", "condition_value", "enabled", "id"]);
    assert.equal(added.condition_value, "urgent");
    assert.equal(added.enabled, true);
    assert.match(added.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

    await dialog.getByRole("switch").first().click();
    await page.waitForFunction(() => document.querySelector("[role=switch]")?.checked === false);
    assert.deepEqual(JSON.parse(callsOf(rig, "set_notification_rule")[1].ruleJson), { ...rules[0], enabled: false });
    assert.equal(rules[0].extra, 7, "the stored object is written back whole");
    await dialog.getByRole("button", { name: "Delete rule" }).first().click();
    await page.waitForFunction(() => document.querySelectorAll(".zolv-rules li").length === 1);
    assert.deepEqual(callsOf(rig, "delete_notification_rule"), [{ ruleId: "r1" }]);
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});
