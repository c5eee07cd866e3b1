// Keyboard only, accessibility checks (axe-core) and the narrow window.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { after, before, test } from "node:test";

import { fakeCore, msg, until } from "./conversation/fixtures.mjs";
import { openConversation } from "./conversation/harness.mjs";
import { launch } from "./rig.mjs";

const require = createRequire(import.meta.url);
let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

function sample() {
  return fakeCore({
    messages: {
      c1: [
        msg("m1", { text: "first **bold** https://example.org/x" }),
        msg("m2", { text: "second [link](https://example.org/y)", reactions: [{ emoji: "🔥", count: 2, is_mine: false }] }),
        msg("p", { text: "a.png", attachment_path: "/cache/a", attachment_name: "a.png", attachment_mime: "image/png", is_mine: true, status: "read" }),
        msg("f", { text: "doc.pdf", attachment_path: "/cache/f", attachment_name: "doc.pdf", attachment_mime: "application/pdf" }),
        msg("m3", { text: "third", is_mine: true, status: "sent", reply_to_id: "m1", reply_to_text: "first" }),
      ],
    },
    pinned: { c1: ["m1"] },
    conversations: [
      { id: "c1", display_name: "Ada" },
      { id: "c2", display_name: "Bob" },
    ],
  });
}

// The focused element: its id, its label, or its text without the hidden icons.
const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (!a) return null;
    if (a.id || a.getAttribute("aria-label")) return a.id || a.getAttribute("aria-label");
    const copy = a.cloneNode(true);
    copy.querySelectorAll("[aria-hidden=true]").forEach((e) => e.remove());
    return copy.textContent.replace(/\s+/g, " ").trim() || a.tagName;
  });

test("keyboard only: compose, focus a message, the menu and quick reactions, Escape returns the focus", async () => {
  const core = sample();
  const rig = await openConversation(browser, { ...core.answers, read_file_as_data_url: () => PNG });
  const { page } = rig;
  const k = (key) => page.keyboard.press(key);
  try {
    await rig.mount("c1");
    await page.locator("#msg-m3").waitFor();
    // Tab order: header, pinned bar, the list (one stop: the last message), composer.
    const order = [];
    for (let i = 0; i < 9; i++) {
      await k("Tab");
      order.push(await focused(page));
    }
    assert.deepEqual(order.slice(0, 4), ["Media gallery", "Set disappearing timer", "1 pinned message", "msg-m3"]);
    assert.ok(order.includes("Attach file") && order.includes("Emoji") && order.includes("Message"), order.join(", "));
    while ((await focused(page)) !== "Message") await k("Tab");
    await page.keyboard.type("hi there");
    await k("Enter");
    await until(() => rig.callsOf("send_message").length === 1, "send");
    assert.deepEqual(rig.callsOf("send_message")[0].args, { conversationId: "c1", plaintext: "hi there" });

    // Back to the list and up one message.
    while ((await focused(page)) !== "msg-m3") await k("Shift+Tab");
    await k("ArrowUp");
    await k("ArrowUp");
    await k("ArrowUp");
    assert.equal(await focused(page), "msg-m2");

    // Shift+F10 opens the menu on the focused message; arrows move; Escape returns the focus.
    await k("Shift+F10");
    const menu = page.getByRole("menu", { name: "Message actions" });
    await menu.waitFor();
    assert.equal(await focused(page), "Reply");
    await k("ArrowDown");
    assert.equal(await focused(page), "React");
    await k("ArrowUp");
    await k("ArrowUp");
    assert.equal(await focused(page), "Delete");
    await k("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(page), "msg-m2");

    // The menu key, React, then a quick reaction with the arrows.
    await k("ContextMenu");
    await menu.waitFor();
    await k("ArrowDown");
    await k("Enter");
    const bar = page.getByRole("toolbar", { name: "Quick reactions" });
    await bar.waitFor();
    assert.equal(await focused(page), "React ❤️");
    await k("ArrowRight");
    assert.equal(await focused(page), "React 👍");
    await k("Enter");
    await until(() => rig.callsOf("react_to_message").length === 1, "react");
    assert.deepEqual(rig.callsOf("react_to_message")[0].args, { messageId: "m2", conversationId: "c1", emoji: "👍", remove: false });
    await bar.waitFor({ state: "detached" });
    await until(async () => (await focused(page)) === "msg-m2", "focus back on the message");

    // Escape from the quick reactions returns the focus as well.
    await k("Shift+F10");
    await page.getByRole("menuitem", { name: "React" }).press("Enter");
    await bar.waitFor();
    await k("Escape");
    await bar.waitFor({ state: "detached" });
    await until(async () => (await focused(page)) === "msg-m2", "focus back after Escape");

    // Reply from the keyboard lands in the composer with the banner.
    await k("Shift+F10");
    await k("Enter");
    await page.locator(".conv-reply-banner").waitFor();
    assert.equal(await focused(page), "Message");
    await page.keyboard.type("answer");
    await k("Enter");
    await until(() => rig.callsOf("send_reply").length === 1, "reply");
    assert.deepEqual(rig.callsOf("send_reply")[0].args, {
      conversationId: "c1",
      replyToId: "m2",
      replyToText: "second [link](https://example.org/y)",
      text: "answer",
    });
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});

test("axe-core finds nothing serious or critical on the view, menu, gallery, schedule dialog and emoji picker", async () => {
  const core = sample();
  const rig = await openConversation(browser, { ...core.answers, read_file_as_data_url: () => PNG }, { bypassCSP: true });
  const { page } = rig;
  const axeSource = await readFile(require.resolve("axe-core/axe.min.js"), "utf8");
  const check = async (where) => {
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ["violations"] });
      return r.violations
        .filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(found, [], where);
  };
  try {
    await page.addScriptTag({ content: axeSource });
    await rig.mount("c1");
    await page.locator("#msg-p img").waitFor();
    await page.getByRole("button", { name: /pinned message/ }).click();
    await check("view");
    await page.locator("#msg-m1 .conv-bubble").click({ button: "right" });
    await page.getByRole("menu").waitFor();
    await check("menu");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Set disappearing timer" }).click();
    await check("timer menu");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Media gallery" }).click();
    await page.getByRole("tab", { name: "Photos (1)" }).waitFor();
    await page.locator(".conv-thumb img").waitFor();
    await check("gallery");
    await page.keyboard.press("Escape");
    await page.getByRole("textbox", { name: "Message" }).fill("later");
    await page.getByRole("button", { name: "Schedule message" }).click();
    await check("schedule dialog");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Emoji" }).click();
    await page.getByRole("searchbox", { name: "Search emoji" }).waitFor();
    await check("emoji picker");
  } finally {
    await rig.close();
  }
});

test("at 800×600 beside the sidebar and the crypto panel, the composer stays in view and nothing scrolls sideways", async () => {
  const core = sample();
  core.state.messages.c1.push(msg("long", { text: `${"y".repeat(3000)} https://example.org/${"z".repeat(500)}` }));
  const rig = await openConversation(browser, { ...core.answers, read_file_as_data_url: () => PNG }, { viewport: { width: 800, height: 600 } });
  const { page } = rig;
  try {
    await rig.mount("c1", { panels: true });
    await page.locator("#msg-long").waitFor();
    await page.getByRole("textbox", { name: "Message" }).fill("a message");
    await page.locator(".conv-reply-banner").count();
    const boxes = await page.evaluate(() => {
      const box = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return [r.left, r.top, r.right, r.bottom];
      };
      return {
        input: box(".conv-input"),
        send: box(".conv-send"),
        width: document.documentElement.scrollWidth,
        list: document.querySelector(".conv-list").scrollWidth - document.querySelector(".conv-list").clientWidth,
        view: box(".conversation"),
      };
    });
    for (const name of ["input", "send"]) {
      const [l, t, r, b] = boxes[name];
      assert.ok(l >= 280 && r <= 500 && t >= 0 && b <= 600 && r - l > 0, `${name} at ${boxes[name]}`);
    }
    assert.ok(boxes.width <= 800, `page ${boxes.width} px wide`);
    assert.ok(boxes.list <= 0, "the list does not scroll sideways");
  } finally {
    await rig.close();
  }
});
