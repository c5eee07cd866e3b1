// Peer and service text stays text; keyboard-only use; axe-core; the layout at 800x600.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { conv, launch, openMain } from "./main-rig.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let browser;
let axe;
before(async () => {
  browser = await launch();
  axe = await readFile(path.join(here, "..", "node_modules", "axe-core", "axe.min.js"), "utf8");
});
after(async () => {
  await browser?.close();
});

const CORPUS = [
  "<img src=x onerror=window.__pwned=1>",
  "<script>window.__pwned=1</script>",
  "\u202Eevil\u202C name",
  "L".repeat(5000),
  "",
];

const story = (i, text, name) => ({
  story_id: `s${i}`,
  content_type: "text",
  content: text,
  background_color: "#CC1A1D",
  expires_at: 9e15,
  author_peer_id: `author${i}`,
  author_name: name,
  created_at: Date.now(),
  viewed: false,
  viewers: [],
});

function corpusAnswers() {
  return {
    get_conversations: () => CORPUS.map((name, i) => conv(`c${i}`, name, { last_message_preview: name, unread_count: 1 })),
    get_folders: () => CORPUS.map((name, i) => ({ id: `f${i}`, name, conversation_ids: [`c${i}`] })),
    get_stories: () => CORPUS.map((text, i) => story(i, text, text)),
    lookup_username: ({ username }) => CORPUS[Number(username)] ?? null,
    get_notification_rules: () => CORPUS.map((v, i) => ({ id: `r${i}`, condition_type: "contains_keyword", condition_value: v, action: "silent", enabled: true })),
    get_starred_messages: () => CORPUS.map((_, i) => `m${i}`),
    get_messages: ({ conversationId }) => {
      const i = Number(conversationId.slice(1));
      return [{ id: `m${i}`, conversation_id: conversationId, text: CORPUS[i], timestamp: 0, is_mine: false, status: "delivered" }];
    },
  };
}

async function assertInert(page, where) {
  const state = await page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    imgs: document.querySelectorAll("img").length,
    scripts: [...document.querySelectorAll("script")].map((s) => s.getAttribute("src")),
    url: location.pathname,
  }));
  assert.deepEqual(state, { pwned: null, imgs: 0, scripts: ["/harness.js"], url: "/main.html" }, where);
}

test("names, previews, folders, stories, lookup answers, rule values and starred texts stay verbatim text", async () => {
  const rig = await openMain(browser, corpusAnswers());
  const { page } = rig;
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  try {
    await page.locator(".conversation-row").nth(4).waitFor();
    assert.deepEqual(await page.locator(".conversation-name").allTextContents(), CORPUS);
    assert.deepEqual(await page.locator(".conversation-preview").allTextContents(), [...CORPUS.slice(0, 4), "No messages yet"]);
    assert.deepEqual(await page.locator(".avatar").allTextContents(), ["<", "<", "\u202E", "L", "?"]);
    assert.equal(await page.locator("bdi.conversation-name").count(), 5);
    const long = await page.locator(".conversation-name").nth(3).evaluate((e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow]);
    assert.deepEqual(long, [true, "ellipsis"]);
    assert.deepEqual((await page.locator(".folder-name").allTextContents()).slice(3), CORPUS);
    assert.deepEqual((await page.locator(".story-name").allTextContents()).slice(1), [...CORPUS.slice(0, 4), "Unknown"]);
    await assertInert(page, "list");

    for (let i = 0; i < 4; i++) {
      await page.locator(".story-item").nth(i + 1).click();
      assert.equal(await page.locator(".story-content").textContent(), CORPUS[i]);
      await page.keyboard.press("Escape");
    }
    await assertInert(page, "stories");

    await page.keyboard.press("Control+K");
    await page.getByRole("option", { name: "Look up by username" }).click();
    for (let i = 0; i < 4; i++) {
      await page.getByPlaceholder("Enter username...").fill(String(i));
      await page.getByPlaceholder("Enter username...").press("Enter");
      await page.locator(".zolv-bundle").filter({ hasText: CORPUS[i].slice(0, 20) }).waitFor();
      assert.equal(await page.locator(".zolv-bundle").textContent(), CORPUS[i]);
    }
    await page.keyboard.press("Escape");
    await assertInert(page, "lookup");

    await page.getByRole("button", { name: "Starred messages" }).click();
    await page.locator(".zolv-starred-text").nth(4).waitFor({ state: "attached" });
    assert.deepEqual(await page.locator(".zolv-starred-text").allTextContents(), CORPUS);
    await page.keyboard.press("Escape");

    await page.keyboard.press("Control+K");
    await page.getByRole("option", { name: "Open Settings" }).click();
    await page.getByRole("button", { name: "Configure" }).click();
    await page.locator(".zolv-rule-text").nth(4).waitFor({ state: "attached" });
    const values = await page.locator(".zolv-rule-text bdi").allTextContents();
    assert.deepEqual(values, CORPUS);
    await assertInert(page, "rules");
    assert.deepEqual(dialogs, []);
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});

test("keyboard only: rows by arrows and Enter, the row menu by Shift+F10 and the ContextMenu key, focus returns", async () => {
  const rig = await openMain(browser, { get_conversations: () => [conv("a", "Alice"), conv("b", "Bob"), conv("c", "Carol")] });
  const { page } = rig;
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
  try {
    await page.locator(".conversation-row").nth(2).waitFor();
    await page.getByRole("button", { name: "Search conversations" }).focus().catch(() => page.locator(".sidebar-search").focus());
    await page.locator(".sidebar-search").focus();
    for (let i = 0; i < 8 && !(await focused())?.startsWith("AAlice"); i++) await page.keyboard.press("Tab");
    assert.match(await focused(), /^AAlice/);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.match(await focused(), /^CCarol/);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await page.locator('.conversation[data-conversation-id="b"]').waitFor({ state: "attached" });

    await page.keyboard.press("Shift+F10");
    await page.getByRole("menu").waitFor();
    assert.equal(await focused(), "Rename");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "Delete conversation");
    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("menu").count(), 0);
    assert.match(await focused(), /^BBob/);

    await page.keyboard.press("ContextMenu");
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("Enter");
    const field = page.locator(".rename-field");
    await page.waitForFunction(() => document.activeElement?.classList.contains("rename-field"));
    assert.equal(await field.inputValue(), "Bob");
    await page.keyboard.press("Escape");

    await page.keyboard.press("Control+K");
    await page.keyboard.type("wallet");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "WALLET" }).waitFor();
  } finally {
    await rig.close();
  }
});

async function axeCheck(page, where) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.addScriptTag({ url: "/axe.js" });
  }
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  assert.deepEqual(found, [], where);
}

test("axe-core finds nothing serious or critical on main, the palette, settings, each dialog and the story viewer", async () => {
  const answers = corpusAnswers();
  const rig = await openMain(browser, { ...answers, get_conversations: () => [conv("a", "Alice", { unread_count: 2 }), conv("p", "Peer 12D3")] });
  const { page } = rig;
  await page.route("**/axe.js", (route) => route.fulfill({ status: 200, headers: { "content-type": "text/javascript" }, body: axe }));
  try {
    await page.locator(".conversation-row").nth(1).waitFor();
    await page.locator(".story-item").nth(1).waitFor();
    await page.locator(".network-status").click();
    await axeCheck(page, "main");
    await page.locator(".conversation-row", { hasText: "Alice" }).click({ button: "right" });
    await axeCheck(page, "row menu");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+K");
    await axeCheck(page, "palette");
    await page.keyboard.press("Escape");
    for (const [open, where] of [
      [() => page.getByRole("button", { name: "Add contact", exact: true }).click(), "add contact"],
      [() => page.getByRole("button", { name: "Starred messages" }).click(), "starred"],
      [() => page.locator(".story-item").first().click(), "post story"],
      [() => page.locator(".story-item").nth(1).click(), "story viewer"],
    ]) {
      await open();
      await page.locator("[role=dialog]").waitFor();
      await page.waitForFunction(() => document.querySelector("[role=dialog]")?.contains(document.activeElement));
      await axeCheck(page, where);
      await page.keyboard.press("Escape");
      await page.locator("[role=dialog]").waitFor({ state: "detached" });
    }
    await page.keyboard.press("Control+K");
    await page.getByRole("option", { name: "Look up by username" }).click();
    await page.getByPlaceholder("Enter username...").fill("0");
    await page.getByPlaceholder("Enter username...").press("Enter");
    await page.locator(".zolv-bundle").waitFor();
    await axeCheck(page, "lookup");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+K");
    await page.getByRole("option", { name: "Open Settings" }).click();
    await page.getByRole("button", { name: "Set up" }).click();
    await axeCheck(page, "settings");
    await page.getByRole("button", { name: "Configure" }).click();
    await page.getByRole("button", { name: "+ Add Rule" }).click();
    await axeCheck(page, "rules");
  } finally {
    await rig.close();
  }
});

test("at 800x600 with the crypto panel open nothing scrolls sideways or is clipped, and the palette fits", async () => {
  const rig = await openMain(browser, {
    get_conversations: () => [conv("a", "A".repeat(300), { last_message_preview: "B".repeat(300), unread_count: 12345 }), conv("b", "Bob")],
    get_folders: () => [{ id: "f", name: "F".repeat(200), conversation_ids: [] }],
    get_network_status: () => ({ running: true, local_peer_id: "12D3KooW".repeat(8), peer_count: 1, peers: [], listen_addresses: [`/ip4/10.0.0.1/udp/4001/quic-v1/p2p/${"Q".repeat(52)}`] }),
    get_crypto_stats: () => ({ messages_encrypted: 1e12, messages_decrypted: 1e12, ratchet_steps: 1e12, sealed_sender_wraps: 1e12, bytes_encrypted: 1e12 }),
  });
  const { page } = rig;
  try {
    await page.setViewportSize({ width: 800, height: 600 });
    await page.locator(".conversation-row").nth(1).waitFor();
    await page.keyboard.press("Control+K");
    await page.getByRole("option", { name: "Toggle Crypto Activity" }).click();
    await page.locator(".crypto-panel").waitFor();
    await page.locator(".network-status").click();
    await page.locator(".crypto-panel", { hasText: "1000000000000" }).waitFor();
    await page.locator(".network-address-value").waitFor();
    const report = await page.evaluate(() => {
      const clipped = [];
      for (const el of document.querySelectorAll(".main-screen *")) {
        const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
        if (!own || el.offsetParent === null) continue;
        const s = getComputedStyle(el);
        if (el.scrollWidth > el.clientWidth + 1 && s.textOverflow !== "ellipsis" && !["auto", "scroll"].includes(s.overflowX)) {
          clipped.push(`${el.className || el.tagName}`);
        }
      }
      return { scroll: document.documentElement.scrollWidth, clipped };
    });
    assert.ok(report.scroll <= 800, `scrolls sideways: ${report.scroll}`);
    assert.deepEqual(report.clipped, []);
    await page.keyboard.press("Control+K");
    const box = await page.locator(".palette-box").boundingBox();
    assert.equal(box.width, 560);
    assert.ok(box.x >= 0 && box.x + box.width <= 800 && box.y + box.height <= 600);
  } finally {
    await rig.close();
  }
});
