// What the conversation view shows: peer text only ever as text, links only through shell-open,
// the replaced texts, the gallery and the view-once flow.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { fakeCore, msg, T0, until } from "./conversation/fixtures.mjs";
import { openConversation } from "./conversation/harness.mjs";
import { launch } from "./rig.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const CORPUS = ["<img src=x onerror=window.__pwned=1>", "<script>window.__pwned=2</script>", "\u202Eevil.exe", "w".repeat(2000)];

test("peer text is shown verbatim: message text, attachment name, reply quote and reaction emoji", async () => {
  const cases = CORPUS.flatMap((p, i) => [
    [msg(`t${i}`, { text: p }), ".conv-text", p],
    [msg(`f${i}`, { text: p, attachment_path: `/cache/f${i}`, attachment_name: p, attachment_mime: "application/pdf" }), ".conv-file-name", p],
    [msg(`r${i}`, { text: "answer", reply_to_id: "t0", reply_to_text: p }), ".conv-quote", p],
    [msg(`e${i}`, { text: "chip", reactions: [{ emoji: p, count: 1, is_mine: false }] }), ".conv-chip-emoji", [...p].slice(0, 8).join("")],
  ]);
  // One conversation per message, so each is drawn whatever its height.
  const core = fakeCore({ messages: Object.fromEntries(cases.map(([m]) => [m.id, [m]])) });
  const rig = await openConversation(browser, core.answers, { viewport: { width: 800, height: 600 } });
  const { page } = rig;
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  try {
    for (const [m, sel, want] of cases) {
      await rig.mount(m.id, { panels: true });
      await page.locator(`#msg-${m.id}`).waitFor();
      const seen = await page.evaluate(
        ([id, s]) => {
          const list = document.querySelector(".conv-list");
          const bubble = document.querySelector(`#msg-${id} .conv-bubble`);
          return {
            text: document.querySelector(`#msg-${id} ${s}`).textContent,
            repeated: id.startsWith("f") && document.querySelector(`#msg-${id} .conv-text`) !== null,
            elements: document.querySelectorAll(".conversation img, .conversation script, .conversation b, .conversation iframe").length,
            pwned: window.__pwned ?? null,
            page: document.documentElement.scrollWidth,
            list: list.scrollWidth - list.clientWidth,
            bubble: bubble.scrollWidth - bubble.clientWidth,
          };
        },
        [m.id, sel],
      );
      assert.deepEqual(seen, { text: want, repeated: false, elements: 0, pwned: null, page: 800, list: 0, bubble: 0 }, m.id);
    }
    assert.deepEqual(dialogs, []);
    assert.equal(new URL(page.url()).pathname, "/conv-test.html");
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});

test("links leave only through shell-open, once per click; a refused one shows the core's text", async () => {
  const core = fakeCore({
    messages: {
      c1: [
        msg("a", { text: "see [here](https://example.org/a?b=1) and https://example.org/card" }),
        msg("b", { text: "[bad](javascript:window.__pwned=1) [data](data:text/html,hi) [mail](mailto:x@example.org)" }),
        msg("c", { text: "https://refused.example/" }),
      ],
    },
  });
  const rig = await openConversation(browser, {
    ...core.answers,
    "plugin:shell|open": ({ url }) => {
      if (url.includes("refused")) throw "Refused to open link";
      return null;
    },
  });
  const { page } = rig;
  const opened = () => rig.calls.filter((c) => c.cmd === "plugin:shell|open").map((c) => c.args);
  try {
    await rig.mount("c1");
    await page.locator("#msg-c").waitFor();
    await page.locator("#msg-a").getByRole("link", { name: "here" }).click();
    await until(() => opened().length === 1, "one open");
    await page.locator(`#msg-a .conv-card[title="https://example.org/card"]`).click();
    await until(() => opened().length === 2, "card open");
    await page.locator("#msg-b").getByRole("link", { name: "mail" }).click();
    await until(() => opened().length === 3, "mailto");
    // Labels of refused schemes are plain text.
    assert.equal(await page.locator("#msg-b").getByRole("link").count(), 1);
    // A click on the word itself (the text element's middle may be the mail link).
    const clickWord = async (css, word) => {
      const at = await page.evaluate(
        ([c, w]) => {
          const walk = document.createTreeWalker(document.querySelector(c), NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) {
            const i = n.textContent.indexOf(w);
            if (i < 0) continue;
            const range = document.createRange();
            range.setStart(n, i);
            range.setEnd(n, i + w.length);
            const b = range.getBoundingClientRect();
            return { x: b.left + b.width / 2, y: b.top + b.height / 2 };
          }
          return null;
        },
        [css, word],
      );
      await page.mouse.click(at.x, at.y);
    };
    await clickWord("#msg-b .conv-text", "bad");
    await clickWord("#msg-b .conv-text", "data");
    await page.locator("#msg-c .conv-card").click();
    await page.locator(".toast-region .toast", { hasText: "Refused to open link" }).waitFor();
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(opened(), [
      { url: "https://example.org/a?b=1" },
      { url: "https://example.org/card" },
      { url: "mailto:x@example.org" },
      { url: "https://refused.example/" },
    ]);
    assert.deepEqual(await page.locator("#msg-a .conv-card-host").allTextContents(), ["example.org", "example.org"]);
    assert.equal(await page.locator("#msg-a .conv-card-letter").first().textContent(), "E");
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.equal(new URL(page.url()).pathname, "/conv-test.html");
    assert.equal(rig.page.context().pages().length, 1);
  } finally {
    await rig.close();
  }
});

test("no voice recorder and none of the replaced texts", async () => {
  const core = fakeCore({ messages: { c1: [msg("v", { view_once: true, attachment_path: "/cache/v", attachment_mime: "image/png", attachment_name: "v.png" })] } });
  const rig = await openConversation(browser, { ...core.answers, read_file_as_data_url: () => PNG });
  const { page } = rig;
  try {
    await rig.mount(null);
    await page.getByText("Select a conversation or press Ctrl+K").waitFor();
    const texts = [];
    const grab = async () => texts.push(await page.evaluate(() => document.body.innerText + [...document.querySelectorAll("[title],[aria-label],[placeholder]")].map((e) => `${e.title}|${e.getAttribute("aria-label")}|${e.getAttribute("placeholder")}`).join("\n")));
    await grab();
    await rig.mount("c1");
    await page.locator("#msg-v").waitFor();
    await page.getByRole("textbox", { name: "Message" }).fill("x");
    await grab();
    assert.equal(await page.getByRole("img", { name: "Texts are end-to-end encrypted" }).count(), 1);
    await page.getByRole("button", { name: "Set disappearing timer" }).click();
    await page.getByText("Saved only: messages are not deleted when the time runs out").waitFor();
    await grab();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Schedule message" }).click();
    await grab();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "View once photo — tap to open" }).click();
    await page.getByText("This picture is deleted from this device when you close it").waitFor();
    await grab();
    const all = texts.join("\n");
    for (const gone of ["Screenshots and downloads are not allowed", "Cmd+K", "Will send", "Record voice", "🎤"]) {
      assert.ok(!all.includes(gone), `"${gone}" is shown`);
    }
    assert.ok(!/(^|\|)End-to-end encrypted/m.test(all));
    assert.equal(await page.getByRole("button", { name: /voice|record/i }).count(), 0);
  } finally {
    await rig.close();
  }
});

test("gallery: counts, pictures fetched once through the cache, Jump, and the empty texts", async () => {
  const core = fakeCore({
    messages: {
      c1: [
        msg("p1", { text: "a.png", attachment_path: "/cache/p1", attachment_name: "a.png", attachment_mime: "image/png", timestamp: Date.UTC(2026, 0, 5, 12) }),
        msg("p2", { text: "b.jpg", attachment_path: "/cache/p2", attachment_name: "b.jpg", attachment_mime: "image/jpeg" }),
        msg("f1", { text: "doc.pdf", attachment_path: "/cache/f1", attachment_name: "doc.pdf", attachment_mime: "application/pdf", timestamp: Date.UTC(2026, 1, 9, 12) }),
        msg("a1", { text: "voice.webm", attachment_path: "/cache/a1", attachment_name: "voice.webm", attachment_mime: "audio/webm" }),
        msg("l1", { text: "https://one.example/ and https://two.example/x" }),
        ...Array.from({ length: 40 }, (_, i) => msg(`x${i}`)),
      ],
      empty: [],
    },
  });
  const rig = await openConversation(browser, { ...core.answers, read_file_as_data_url: () => PNG });
  const { page } = rig;
  const reads = () => rig.calls.filter((c) => c.cmd === "read_file_as_data_url").map((c) => c.args.filePath);
  try {
    await rig.mount("c1");
    await page.locator("#msg-x39").waitFor();
    await page.getByRole("button", { name: "Media gallery" }).click();
    const gallery = page.getByRole("dialog", { name: "Media Gallery" });
    const tabs = gallery.getByRole("tab");
    await gallery.getByRole("tab", { name: "Photos (2)" }).waitFor();
    assert.deepEqual(await tabs.allTextContents(), ["Photos (2)", "Files (1)", "Links (2)", "Voice (1)"]);
    await gallery.locator(".conv-thumb img").nth(1).waitFor();
    assert.deepEqual(reads().sort(), ["/cache/p1", "/cache/p2"]);
    await gallery.locator(".conv-thumb").first().click();
    await gallery.locator(".conv-full img").waitFor();
    await page.mouse.click(5, 5);
    await gallery.locator(".conv-full").waitFor({ state: "detached" });
    assert.equal(await gallery.count(), 1, "the first click outside closes only the picture");
    await gallery.getByRole("tab", { name: "Files (1)" }).click();
    assert.equal((await gallery.locator("li").first().textContent()).replace(/\s+/g, " "), "📄doc.pdfFeb 9, 2026Jump");
    await gallery.getByRole("tab", { name: "Links (2)" }).click();
    assert.deepEqual(await gallery.locator(".conv-gallery-name").allTextContents(), ["https://one.example/", "https://two.example/x"]);
    await gallery.getByRole("tab", { name: "Voice (1)" }).click();
    assert.equal(await gallery.locator(".conv-gallery-name").textContent(), "Voice message");
    await gallery.getByRole("tab", { name: "Photos (2)" }).click();
    await gallery.getByRole("button", { name: "Jump" }).first().click();
    await gallery.waitFor({ state: "detached" });
    await page.locator("#msg-p1.highlighted img").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "msg-p1");
    assert.equal(reads().length, 2, "the bubble's picture came from the cache");

    // Page reset drops the cache: the pictures are read again.
    await page.evaluate(() => {
      window.__conv.unmount();
      window.__conv.resetPageState();
    });
    await rig.mount("c1");
    await page.getByRole("button", { name: "Media gallery" }).click();
    await gallery.locator(".conv-thumb img").nth(1).waitFor();
    assert.equal(reads().length, 4);
    await page.keyboard.press("Escape");

    await rig.mount("empty");
    await page.getByRole("button", { name: "Media gallery" }).click();
    await gallery.getByRole("tab", { name: "Photos (0)" }).waitFor();
    const empties = [];
    for (const t of ["Photos", "Files", "Links", "Voice"]) {
      await gallery.getByRole("tab", { name: `${t} (0)` }).click();
      empties.push(await gallery.locator(".conv-gallery-empty").textContent());
    }
    assert.deepEqual(empties, [
      "No photos in this conversation",
      "No files in this conversation",
      "No links in this conversation",
      "No voice messages in this conversation",
    ]);
  } finally {
    await rig.close();
  }
});

test("view-once: opened once, straight from the core, retired on close", async () => {
  const core = fakeCore({
    messages: { c1: [msg("v", { text: "v.png", view_once: true, attachment_path: "/cache/v", attachment_name: "v.png", attachment_mime: "image/png" })] },
  });
  const rig = await openConversation(
    browser,
    {
      ...core.answers,
      read_file_as_data_url: () => PNG,
      mark_view_once_viewed: ({ messageId }) => {
        core.state.messages.c1 = [msg(messageId, { text: "[View-once media viewed]", view_once: true })];
        return null;
      },
    },
    { clock: T0 },
  );
  const { page } = rig;
  try {
    await rig.mount("c1");
    const open = page.getByRole("button", { name: "View once photo — tap to open" });
    await open.waitFor();
    assert.equal(rig.calls.filter((c) => c.cmd === "read_file_as_data_url").length, 0, "nothing loaded before opening");
    await open.click();
    const viewer = page.getByRole("dialog", { name: "View once photo" });
    await viewer.getByRole("img").waitFor();
    assert.equal(await viewer.getByRole("img").getAttribute("draggable"), "false");
    await viewer.getByText("This media can only be viewed once").waitFor();
    assert.equal(await viewer.locator(".conv-viewonce-time").textContent(), "0:00");
    for (let i = 0; i < 65; i++) await page.clock.runFor(1000);
    assert.equal(await viewer.locator(".conv-viewonce-time").textContent(), "1:05");
    const prevented = await page.evaluate(() => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.querySelector(".conv-viewonce-pic").dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
    await viewer.getByRole("button", { name: "Close" }).last().click();
    await viewer.waitFor({ state: "detached" });
    await page.locator("#msg-v", { hasText: "[View-once media viewed]" }).waitFor();
    assert.deepEqual(
      rig.calls.filter((c) => ["read_file_as_data_url", "mark_view_once_viewed"].includes(c.cmd)),
      [
        { cmd: "read_file_as_data_url", args: { filePath: "/cache/v" } },
        { cmd: "mark_view_once_viewed", args: { messageId: "v" } },
      ],
    );
  } finally {
    await rig.close();
  }
});
