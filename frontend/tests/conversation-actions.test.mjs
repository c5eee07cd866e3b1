// Every action of the conversation view calls the core with exactly these arguments.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { fakeCore, msg, POLLS, T0, until } from "./conversation/fixtures.mjs";
import { openConversation } from "./conversation/harness.mjs";
import { launch } from "./rig.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const LONG = "x".repeat(150);

test("every action's arguments", async () => {
  const core = fakeCore({
    messages: {
      c1: [
        msg("m1", { text: LONG }),
        msg("m2", { text: "mine", is_mine: true, status: "sent", reactions: [{ emoji: "🔥", count: 2, is_mine: true }] }),
      ],
    },
    pinned: { c1: ["m2", "gone"] },
    conversations: [
      { id: "c1", display_name: "Ada" },
      { id: "c2", display_name: "Bob" },
      { id: "c3", display_name: "Cy" },
    ],
  });
  let picked = "/home/u/photo.png";
  let releaseSchedule;
  const rig = await openConversation(browser, {
    ...core.answers,
    "plugin:dialog|open": () => picked,
    schedule_message: (args) => new Promise((resolve) => (releaseSchedule = () => resolve({ id: "s1", ...args }))),
  });
  const { page } = rig;
  let seen = 0;
  // The calls since the last look, polls left out.
  const actions = () => {
    const out = rig.calls.slice(seen).filter((c) => !POLLS.has(c.cmd));
    seen = rig.calls.length;
    return out;
  };
  const menu = async (id, item) => {
    await page.locator(`#msg-${id} .conv-bubble`).click({ button: "right" });
    await page.getByRole("menuitem", { name: item }).click();
  };
  try {
    await rig.mount("c1");
    await page.locator("#msg-m2").waitFor();
    actions();
    const input = page.getByRole("textbox", { name: "Message" });

    await input.fill("  hello  ");
    await input.press("Enter");
    await until(() => rig.callsOf("send_message").length === 1, "send");
    await until(async () => (await input.inputValue()) === "", "cleared composer");
    assert.deepEqual(actions(), [{ cmd: "send_message", args: { conversationId: "c1", plaintext: "hello" } }]);

    await menu("m1", "Reply");
    await page.locator(".conv-reply-banner", { hasText: "Replying to" }).waitFor();
    await input.fill("re");
    await page.getByRole("button", { name: "Send" }).click();
    await page.locator(".conv-reply-banner").waitFor({ state: "detached" });
    assert.deepEqual(actions(), [
      { cmd: "send_reply", args: { conversationId: "c1", replyToId: "m1", replyToText: "x".repeat(100), text: "re" } },
    ]);

    await menu("m1", "Forward");
    const dialog = page.getByRole("dialog", { name: "Forward to" });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    await menu("m1", "Forward");
    assert.deepEqual(await dialog.locator("li").allTextContents(), ["Bob", "Cy"]);
    await dialog.getByRole("button", { name: "Bob" }).click();
    await until(() => rig.callsOf("forward_message").length === 1, "forward");
    assert.deepEqual(actions(), [
      { cmd: "get_conversations", args: {} },
      { cmd: "get_conversations", args: {} },
      { cmd: "forward_message", args: { messageId: "m1", targetConversationId: "c2" } },
    ]);

    for (const [item, cmd] of [
      ["Pin", "pin_message"],
      ["Star", "star_message"],
      ["Delete", "delete_message_for_me"],
    ]) {
      await menu("m1", item);
      await until(() => rig.callsOf(cmd).length === 1, cmd);
      assert.deepEqual(actions(), [{ cmd, args: { messageId: "m1", conversationId: "c1" } }]);
    }

    await menu("m2", "Copy");
    await until(() => rig.callsOf("copy_secure").length === 1, "copy");
    assert.deepEqual(actions(), [{ cmd: "copy_secure", args: { text: "mine" } }]);

    await page.locator("#msg-m1 .conv-bubble").dblclick();
    await page.getByRole("toolbar", { name: "Quick reactions" }).getByRole("button", { name: "React 👍" }).click();
    await until(() => rig.callsOf("react_to_message").length === 1, "react");
    await page.locator("#msg-m2 .conv-chip").click();
    await until(() => rig.callsOf("react_to_message").length === 2, "remove");
    await menu("m1", "React");
    await page.getByRole("button", { name: "React 😂" }).click();
    await until(() => rig.callsOf("react_to_message").length === 3, "react from the menu");
    assert.deepEqual(actions(), [
      { cmd: "react_to_message", args: { messageId: "m1", conversationId: "c1", emoji: "👍", remove: false } },
      { cmd: "react_to_message", args: { messageId: "m2", conversationId: "c1", emoji: "🔥", remove: true } },
      { cmd: "react_to_message", args: { messageId: "m1", conversationId: "c1", emoji: "😂", remove: false } },
    ]);

    // The pinned bar shows only the ids it found among the loaded messages.
    const bar = page.getByRole("button", { name: /pinned message/ });
    assert.equal((await bar.textContent()).replace(/\s+/g, " ").trim(), "📌 1 pinned message ▼");
    await bar.click();
    assert.equal((await bar.textContent()).replace(/\s+/g, " ").trim(), "📌 1 pinned message ▲");
    await page.locator(".conv-pinned-item", { hasText: "mine" }).click();
    await page.locator("#msg-m2.highlighted").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "msg-m2");
    await page.getByRole("button", { name: "Unpin" }).click();
    await until(() => rig.callsOf("unpin_message").length === 1, "unpin");
    await bar.waitFor({ state: "detached" });
    assert.deepEqual(actions(), [{ cmd: "unpin_message", args: { messageId: "m2", conversationId: "c1" } }]);

    await page.getByRole("button", { name: "Set disappearing timer" }).click();
    await page.getByRole("menuitemradio", { name: "1h" }).click();
    await page.getByRole("button", { name: "Disappearing: 1h" }).waitFor();
    assert.deepEqual(actions(), [{ cmd: "set_disappearing_timer", args: { conversationId: "c1", seconds: 3600 } }]);

    await page.getByRole("button", { name: "Attach file" }).click();
    await until(() => rig.callsOf("send_file_message").length === 1, "attach");
    picked = null;
    await page.getByRole("button", { name: "Attach file" }).click();
    await until(() => rig.callsOf("plugin:dialog|open").length === 2, "second pick");
    const filters = [
      { name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] },
      { name: "Videos", extensions: ["mp4", "mov", "webm"] },
      { name: "Documents", extensions: ["pdf", "txt", "doc", "docx", "zip"] },
      { name: "All Files", extensions: ["*"] },
    ];
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(actions(), [
      { cmd: "plugin:dialog|open", args: { filters, multiple: false } },
      { cmd: "send_file_message", args: { conversationId: "c1", filePath: "/home/u/photo.png" } },
      { cmd: "plugin:dialog|open", args: { filters, multiple: false } },
    ]);

    // Schedule: a past moment offers nothing to press; a future one is kept, and the composer is
    // cleared only once the core answered.
    await input.fill(" later ");
    await page.getByRole("button", { name: "Schedule message" }).click();
    const sched = page.getByRole("dialog", { name: "Schedule Message" });
    const now = new Date(await page.evaluate(() => Date.now()));
    const day = (d) => `${d.getUTCFullYear()}-${String(d.getUTCMonth() + 1).padStart(2, "0")}-${String(d.getUTCDate()).padStart(2, "0")}`;
    await sched.getByLabel("Date").fill(day(new Date(now.getTime() - 2 * 86400000)));
    await sched.getByText("Please select a future time").waitFor();
    assert.equal(await sched.getByRole("button", { name: "Schedule", exact: true }).isDisabled(), true);
    await sched.getByLabel("Date").fill(day(new Date(now.getTime() + 2 * 86400000)));
    await sched.getByLabel("Time").fill("10:30");
    await sched.getByText(/^Reminder for /).waitFor();
    await sched.getByText("Saved as a reminder: it is not sent automatically").waitFor();
    await sched.getByRole("button", { name: "Schedule", exact: true }).click();
    await sched.getByRole("button", { name: "Scheduling..." }).waitFor();
    assert.equal(await input.inputValue(), " later ");
    releaseSchedule();
    await sched.waitFor({ state: "detached" });
    assert.equal(await input.inputValue(), "");
    const [y, mo, d] = day(new Date(now.getTime() + 2 * 86400000)).split("-").map(Number);
    assert.deepEqual(actions(), [
      { cmd: "schedule_message", args: { conversationId: "c1", text: "later", sendAtMs: Date.UTC(y, mo - 1, d, 10, 30) } },
    ]);
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});

test("emoji picker: seven tabs, a search shows the first 80 of all, a tap appends and closes", async () => {
  const rig = await openConversation(browser, { get_messages: () => [] });
  const { page } = rig;
  try {
    await rig.mount("c1");
    const input = page.getByRole("textbox", { name: "Message" });
    await input.fill("hi ");
    await page.getByRole("button", { name: "Emoji" }).click();
    const picker = page.getByRole("dialog", { name: "Emoji" });
    const search = picker.getByRole("searchbox", { name: "Search emoji" });
    await search.waitFor();
    assert.equal(await search.evaluate((e) => e === document.activeElement), true);
    assert.deepEqual(await picker.getByRole("tab").evaluateAll((tabs) => tabs.map((t) => t.getAttribute("aria-label"))), [
      "Smileys",
      "Gestures",
      "Hearts",
      "Animals",
      "Food",
      "Objects",
      "Symbols",
    ]);
    const grid = picker.getByRole("tabpanel");
    assert.equal(await grid.getByRole("button").count(), 103);
    await search.fill("zzz");
    assert.equal(await grid.getByRole("button").count(), 80);
    await search.fill("  ");
    await picker.getByRole("tab", { name: "Hearts" }).click();
    assert.equal(await grid.getByRole("button").count(), 33);
    await grid.getByRole("button").first().click();
    await picker.waitFor({ state: "detached" });
    assert.equal(await input.inputValue(), "hi ❤️");
  } finally {
    await rig.close();
  }
});
