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

import { ENTER, installLinkRecorder, run, sleep, startApp, startPeer, typeKeys, unlockFirstTime, waitFor, work, zolvWindow } from "./rig.mjs";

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

// Clicks the sidebar's row of the conversation with that name.
function selectConversation(app, name) {
  return app.click({ using: "xpath", value: `//button[contains(@class, 'conversation-row')][.//bdi[text()='${name}']]` });
}

// The texts of the user's own rows in the open conversation, in the order shown. The list draws
// only the rows near its visible part, so it is scrolled from top to bottom and the rows drawn at
// each step are joined (each step's rows are a run of the whole list, overlapping the last).
const ownTexts = (app) =>
  app.executeAsync(async () => {
    const list = document.querySelector(".conv-list");
    if (!list) return [];
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const seen = new Set();
    const out = [];
    for (let top = 0; ; top += Math.max(100, list.clientHeight / 2)) {
      list.scrollTop = top;
      list.dispatchEvent(new Event("scroll"));
      await frame();
      for (const row of list.querySelectorAll(".conv-row.mine")) {
        if (seen.has(row.id)) continue;
        seen.add(row.id);
        out.push(row.querySelector(".conv-text")?.textContent ?? "");
      }
      if (list.scrollTop + list.clientHeight >= list.scrollHeight - 2) break;
    }
    list.scrollTop = list.scrollHeight;
    list.dispatchEvent(new Event("scroll"));
    return out;
  });

// Draws `text` as the element draws it and a code point no font has, on two canvases: whether
// they differ and how many pixels the text inked.
const glyphCheck = (app, css) =>
  app.execute((c) => {
    const el = document.querySelector(c);
    const s = getComputedStyle(el);
    const draw = (text) => {
      const canvas = document.createElement("canvas");
      canvas.width = 96;
      canvas.height = 96;
      const g = canvas.getContext("2d");
      g.font = `${s.fontSize} ${s.fontFamily}`;
      g.fillStyle = "#000";
      g.textBaseline = "top";
      g.fillText(text, 8, 8);
      return g.getImageData(0, 0, 96, 96).data;
    };
    const glyph = draw(el.textContent.trim());
    const missing = draw("\u{10FFFD}");
    let differ = 0;
    let ink = 0;
    for (let i = 0; i < glyph.length; i += 4) {
      if (glyph[i + 3] > 0) ink++;
      if (glyph[i] !== missing[i] || glyph[i + 1] !== missing[i + 1] || glyph[i + 2] !== missing[i + 2] || glyph[i + 3] !== missing[i + 3]) differ++;
    }
    return { text: el.textContent.trim(), differ, ink };
  }, css);

test("what the window shows is true: the peer listed, loopback texts not sent, order kept, glyphs drawn, a failed send kept", async (t) => {
  if (!app || !cb) return t.skip("needs the connected pair of the first test");
  const bId = (await b.ok("get_network_status")).local_peer_id;
  const [withB] = (await app.invoke("get_conversations")).ok;

  // The peer that dialled A is in A's network panel.
  await waitFor("the panel counting B", () =>
    app.execute(() => /^\d+ peers? connected$/.test(document.querySelector(".network-status .zolv-ellipsis")?.textContent ?? "")), 30000);
  if ((await app.execute(() => document.querySelector(".network-status").getAttribute("aria-expanded"))) !== "true") {
    await app.click(".network-status");
  }
  const listedB = await waitFor("B in the panel's peers", () =>
    app.execute((id) => {
      const row = document.querySelector(`.network-peer[title='${id}']`);
      row?.scrollIntoView({ block: "nearest" });
      return row?.textContent ?? null;
    }, bId), 30000);
  assert.equal(listedB, `${bId.slice(0, 16)}…`);

  // A contact added by a key whose peer is not connected: the text is checked on this device and
  // never shown as delivered or read.
  const key = Array.from({ length: 64 }, (_, i) => "0123456789abcdef"[(i * 7 + 3) % 16]).join("");
  const added = await app.invoke("add_contact", { displayName: "Friend by key", publicKeyHex: key });
  assert.ok("ok" in added, JSON.stringify(added));
  await selectConversation(app, "Friend by key");
  await app.execute(() => {
    window.__keyLabels = [];
    new MutationObserver(() => {
      for (const m of document.querySelectorAll(".conv-row.mine .conv-meta")) {
        if (window.__keyLabels.at(-1) !== m.textContent) window.__keyLabels.push(m.textContent);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await app.typeInto(".conversation textarea[aria-label='Message']", "to a friend by key");
  await app.click(".conversation button.conv-send");
  await waitFor("the loopback text", async () => (await ownTexts(app)).includes("to a friend by key"), 15000);
  await sleep(3000);  // three polls more
  const keyLabels = await app.execute(() => window.__keyLabels);
  assert.ok(keyLabels.length > 0);
  for (const l of keyLabels) {
    assert.match(l, /^Not sent — checked on this device \d\d:\d\d$/);
  }

  // Twenty pairs of texts to B, the second of each 10 ms after the first, both in flight at once:
  // the window lists them in the order they were sent.
  await selectConversation(app, withB.display_name);
  const failures = await app.executeAsync(async (conversationId) => {
    // zolvPost: the rig's door to the bridge; each call its own id, so answers cannot cross.
    const send = (plaintext, id) =>
      zolvPost(JSON.stringify({ id, cmd: "send_message", args: { conversationId, plaintext } })).then((r) => JSON.parse(r));
    const bad = [];
    for (let i = 0; i < 20; i++) {
      const first = send(`quick ${i} a`, 1000 + 2 * i);
      await new Promise((r) => setTimeout(r, 10));
      const second = send(`quick ${i} b`, 1001 + 2 * i);
      for (const r of [await first, await second]) if (!("ok" in r)) bad.push(r);
    }
    return bad;
  }, withB.id);
  assert.deepEqual(failures, []);
  const quick = Array.from({ length: 20 }, (_, i) => [`quick ${i} a`, `quick ${i} b`]).flat();
  const quickShown = async () => (await ownTexts(app)).filter((x) => x.startsWith("quick "));
  await waitFor("the forty texts", async () => (await quickShown()).length === 40, 30000);
  assert.deepEqual(await quickShown(), quick);

  // A header button's emoji is drawn, not the box of a missing glyph.
  const glyph = await glyphCheck(app, ".conv-header button[aria-label='Media gallery']");
  assert.equal(glyph.text, "🖼");
  assert.ok(glyph.ink > 20 && glyph.differ > 20, JSON.stringify(glyph));

  // A restarts while B is held still, so nothing can renew their session: the order is kept, and
  // a text to B fails with an error that stays, with the text, until the user acts.
  b.pause();
  try {
    await app.close();
    app = await startApp({ extraArgs: ["--test-kdf"] });
    await waitFor("the lock screen", () => app.execute(() => document.querySelector(".lock-prompt")?.textContent === "Enter your PIN"), 30000);
    await waitFor("the PIN field focused", () => app.execute(() => document.activeElement?.classList.contains("lock-field")), 30000);
    await typeKeys(app, "2580" + ENTER);
    await waitFor("main", () => app.execute(() => document.querySelector(".screen")?.dataset.screen === "main"), 90000);
    await selectConversation(app, withB.display_name);
    await waitFor("the forty texts again", async () => (await quickShown()).length === 40, 30000);
    assert.deepEqual(await quickShown(), quick);

    const unsent = "this one cannot go yet";
    await app.typeInto(".conversation textarea[aria-label='Message']", unsent);
    await app.click(".conversation button.conv-send");
    const errorText = () => app.execute(() => document.querySelector(".conv-send-error-text")?.textContent ?? null);
    const first = await waitFor("the send error", errorText, 15000);
    assert.match(first, /^Send error: .+\. The contact is not connected: connect to the contact, then send again$/);
    await sleep(30000);
    assert.equal(await errorText(), first);
    assert.equal(await app.execute(() => document.querySelector(".conversation textarea[aria-label='Message']").value), unsent);
    assert.ok(!(await ownTexts(app)).includes(unsent));
  } finally {
    b.resume();
  }
});
