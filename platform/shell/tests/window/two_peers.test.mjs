// The conversation view against a real second peer: the window (A) and a zolv-headless process
// (B, its own data folder, the same session bus and keyring) on loopback in this test's namespace.
// B dials A's listen address; then texts, receipts, a reply, a file and a reaction cross between
// them, each checked where the other side can see it; last, a picture chosen in A's file picker
// (driven with xdotool) reaches B.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, test } from "node:test";
import { crc32, deflateSync } from "node:zlib";

import { installLinkRecorder, run, startApp, startPeer, unlockFirstTime, waitFor, work, zolvWindow } from "./rig.mjs";

// A right click on a message row, as a pointer would do it.
async function contextClick(app, css) {
  const r = await app.execute((c) => {
    const b = document.querySelector(c).getBoundingClientRect();
    return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
  }, css);
  const win = await zolvWindow();
  const out = await run("xdotool", ["mousemove", "--window", win, String(r.x), String(r.y), "click", "3"]);
  assert.equal(out.code, 0, out.stderr);
}

// Clicks the open message menu's item with that label.
async function clickMenuItem(app, labelText) {
  await app.click({ using: "xpath", value: `//div[@role='menu']//button[@role='menuitem'][contains(., '${labelText}')]` });
}

// What A shows of one message row, found by its text.
const rowOf = (app, text) =>
  app.execute((t) => {
    const row = [...document.querySelectorAll(".conv-row")].find((r) => r.querySelector(".conv-text")?.textContent === t);
    if (!row) return null;
    return {
      id: row.id,
      mine: row.classList.contains("mine"),
      html: row.querySelector(".conv-text").innerHTML,
      strong: [...row.querySelectorAll(".conv-text strong")].map((s) => s.textContent),
      cards: [...row.querySelectorAll(".conv-card")].map((c) => c.title),
      meta: row.querySelector(".conv-meta")?.textContent ?? "",
      chips: [...row.querySelectorAll(".conv-chip-emoji")].map((c) => c.textContent),
    };
  }, text);

// A and B for both tests; the second goes on from where the first left them.
let recorded = () => [];
let app = null;
let b = null;
let cb = null;
after(async () => {
  await b?.close();
  await app?.close();
});

test("a second peer: texts, link card, receipts, reply, file and reaction through the window", async () => {
  recorded = installLinkRecorder(["http", "https"]);
  app = await startApp({ extraArgs: ["--test-kdf"] });
  await unlockFirstTime(app);

  // A's node is started by the main screen; B dials its loopback listen address.
  const status = await waitFor(
    "A's loopback listen address",
    async () => {
      const s = await app.invoke("get_network_status");
      return s.ok?.running && s.ok.listen_addresses.some((a) => a.startsWith("/ip4/127.0.0.1/udp/")) ? s.ok : null;
    },
    60000,
  );
  let aAddress = status.listen_addresses.find((a) => a.startsWith("/ip4/127.0.0.1/udp/"));
  if (!aAddress.includes("/p2p/")) aAddress += `/p2p/${status.local_peer_id}`;

  b = startPeer(path.join(work, "peer-b"));
  await b.ok("init_persistence");
  await b.ok("start_network");
  await b.ok("connect_to_peer", { addr: aAddress });
  await waitFor("B's session", () => b.eventsNamed("session-established").length > 0, 60000);
  cb = b.eventsNamed("session-established")[0].conversation_id;

  // B's text shows in A verbatim, bold inside <strong>, with one link card.
  const url = "https://example.org/x";
  const text = `<b>hi</b> & **bold** ${url}`;
  const shown = text.replace("**bold**", "bold");
  const fromB = (await b.ok("send_message", { conversationId: cb, plaintext: text })).id;
  const due = Date.now() + 15000;
  await waitFor("B's conversation listed in A", () => app.execute(() => document.querySelectorAll(".conversation-row").length === 1), 15000);
  await app.click(".conversation-row");
  const row = await waitFor("B's text in A", () => rowOf(app, shown), Math.max(due - Date.now(), 0));
  assert.equal(row.id, `msg-${fromB}`);
  assert.equal(row.mine, false);
  assert.deepEqual(row.strong, ["bold"]);
  assert.ok(row.html.includes("&lt;b&gt;hi&lt;/b&gt; &amp; "), row.html);
  assert.deepEqual(row.cards, [url]);

  // The card opens exactly that address at the default handler; the page stays.
  await app.click(`#msg-${fromB} .conv-card`);
  await waitFor("the link recorded", () => recorded().length >= 1, 15000);
  assert.deepEqual(recorded(), [url]);
  assert.match(await app.url(), /^zolv:\/\/app\//);

  // A has opened the conversation: B's copy turns read.
  const statusAtB = async (id) => (await b.ok("get_messages", { conversationId: cb })).find((m) => m.id === id)?.status;
  await waitFor("B's message read", async () => (await statusAtB(fromB))?.startsWith("read:"), 30000);

  // A replies through the menu's Reply and the composer.
  await contextClick(app, `#msg-${fromB}`);
  await clickMenuItem(app, "Reply");
  await app.find(".conv-reply-banner");
  const replyText = "a reply from the window";
  await app.typeInto(".conversation textarea[aria-label='Message']", replyText);
  const label = async () => (await app.execute(() => window.__labels)).at(-1);
  // Every label the reply's row shows, noted by the page as it is drawn.
  await app.execute((t) => {
    window.__labels = [];
    const note = () => {
      const row = [...document.querySelectorAll(".conv-row.mine")].find((r) => r.querySelector(".conv-text")?.textContent === t);
      const word = row?.querySelector(".conv-meta")?.textContent.split(" ")[0];
      if (word && window.__labels.at(-1) !== word) window.__labels.push(word);
    };
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
  }, replyText);
  // B is held still while A sends, so no acknowledgement can overtake A's first drawing of the
  // reply over loopback.
  b.pause();
  try {
    await app.click(".conversation button.conv-send");
    await waitFor("A's reply shown as sent", async () => (await label()) === "Sent", 15000);
  } finally {
    b.resume();
  }

  // Its label: Sent, then Delivered; Read once B marks it read.
  await waitFor("A's reply delivered", async () => (await label()) === "Delivered", 30000);
  const gotReply = await waitFor(
    "the reply at B",
    async () => (await b.ok("get_messages", { conversationId: cb })).find((m) => m.text === replyText),
    15000,
  );
  assert.equal(gotReply.reply_to_id, fromB);
  assert.equal(gotReply.reply_to_text, text);
  assert.equal(gotReply.is_mine, false);
  await b.ok("mark_messages_read", { conversationId: cb });
  await waitFor("A's reply read", async () => (await label()) === "Read", 30000);
  assert.deepEqual(await app.execute(() => window.__labels), ["Sent", "Delivered", "Read"]);

  // A 1 MB file from B shows as an attachment.
  const filePath = path.join(work, "one-mb.bin");
  writeFileSync(filePath, Buffer.alloc(1024 * 1024, 7));
  await b.ok("send_file_message", { conversationId: cb, filePath });
  await waitFor(
    "the attachment in A",
    () =>
      app.execute(() =>
        [...document.querySelectorAll(".conv-row.theirs .conv-file-name")].some((n) => n.textContent === "one-mb.bin"),
      ),
    60000,
  );

  // A's quick reaction reaches B as "message-reaction".
  await contextClick(app, `#msg-${fromB}`);
  await clickMenuItem(app, "React");
  await app.click(".conv-quick button[aria-label='React 👍']");
  await waitFor("the reaction at B", () => b.eventsNamed("message-reaction").length > 0, 30000);
  assert.deepEqual(b.eventsNamed("message-reaction"), [{ conversation_id: cb, emoji: "👍", message_id: fromB }]);
  await waitFor("A's own chip", async () => (await rowOf(app, shown))?.chips.includes("👍"), 15000);

  // Nothing else reached the handler, and the window is still the app.
  assert.deepEqual(recorded(), [url]);
  assert.match(await app.url(), /^zolv:\/\/app\//);
});

// A small real PNG (2 x 2, RGB), so the sender's metadata stripping reads a picture.
function tinyPng() {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(2, 0);
  ihdr.writeUInt32BE(2, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.from([0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

test("a picture chosen in the window's file picker arrives at the peer", async (t) => {
  if (!app || !cb) return t.skip("needs the connected pair of the first test");
  const picture = path.join(work, "pick", "tiny.png");
  mkdirSync(path.dirname(picture), { recursive: true });
  const png = tinyPng();
  writeFileSync(picture, png);
  const before = b.eventsNamed("message-received").length;

  // The picker's answer and the send's, as the page got them (shown if the picture never comes).
  await app.execute(() => {
    window.__bridge = [];
    const handler = window.webkit.messageHandlers.zolv;
    const post = handler.postMessage.bind(handler);
    const watched = new Map();
    handler.postMessage = (text) => {
      const { id, cmd } = JSON.parse(text);
      if (cmd === "plugin:dialog|open" || cmd === "send_file_message") watched.set(id, cmd);
      return post(text);
    };
    window.addEventListener("zolv-answer", (e) => {
      const id = JSON.parse(e.detail).id;
      if (watched.has(id)) window.__bridge.push(`${watched.get(id)}: ${e.detail}`);
    });
  });
  await app.click(".conversation button[aria-label='Attach file']");
  const dialog = await waitFor("the file dialog", async () => {
    const r = await run("xdotool", ["search", "--onlyvisible", "--name", "^Open File$"]);
    return r.stdout.split("\n").filter(Boolean)[0];
  }, 30000);
  const open = async () => (await run("xdotool", ["search", "--onlyvisible", "--name", "^Open File$"])).stdout.includes(dialog);
  // Keys go to the focused window: the dialog, once the X server says so. The location field
  // opens on ctrl+L and may miss keys typed while it appears, so a try that leaves the dialog
  // open is typed again over the whole field.
  for (let attempt = 0; await open(); attempt++) {
    assert.ok(attempt < 10, "the file dialog took no path");
    await run("xdotool", ["windowfocus", "--sync", dialog]);
    await waitFor("the dialog focused", async () => (await run("xdotool", ["getwindowfocus"])).stdout.trim() === dialog, 10000);
    await run("xdotool", ["key", "ctrl+l"]);
    await run("xdotool", ["key", "ctrl+a"]);
    await run("xdotool", ["type", "--delay", "20", picture]);
    await run("xdotool", ["key", "Return"]);
    await waitFor("the dialog closed", async () => !(await open()), 5000).catch(() => undefined);
  }
  await waitFor("the picture at B", () => b.eventsNamed("message-received").length > before, 60000).catch(async (e) => {
    throw new Error(`${e.message}; the page saw ${JSON.stringify(await app.execute(() => window.__bridge))}`);
  });
  assert.deepEqual(b.eventsNamed("message-received").at(-1), { conversation_id: cb, from: b.eventsNamed("message-received").at(-1).from, type: "file" });
  const got = (await b.ok("get_messages", { conversationId: cb })).at(-1);
  assert.equal(got.attachment_name, "tiny.png");
  assert.equal(got.attachment_mime, "image/png");
  assert.deepEqual(readFileSync(got.attachment_path), png);
  // A's own copy shows as a picture.
  await waitFor("A's own picture", () => app.execute(() => !!document.querySelector(".conv-row.mine img.conv-pic")), 30000);
});
