// Polling of the selected conversation, read marks only while the window is seen, and the send
// time-out that never sends twice. Fake page time (page.clock); the fake core answers in real time.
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

// Moves page time on one poll at a time: the fake core answers in real time, so each next tick is
// set only once the answer is in.
async function polls(rig, n) {
  for (let i = 0; i < n; i++) {
    const before = count(rig, "get_messages");
    await rig.page.clock.runFor(1000);
    await until(() => count(rig, "get_messages") > before, "a poll");
    await new Promise((r) => setTimeout(r, 50));
  }
}

const count = (rig, cmd, id) => rig.calls.filter((c) => c.cmd === cmd && (id === undefined || c.args.conversationId === id)).length;

test("polls the selection every second, one call in flight; its events poll at once; a new selection stops the old", async () => {
  const core = fakeCore({ messages: { c1: [msg("a")], c2: [msg("b", { conversation_id: "c2" })] } });
  let hold = null;
  const rig = await openConversation(
    browser,
    {
      ...core.answers,
      get_messages: (args) => (hold ? hold.then(() => core.answers.get_messages(args)) : core.answers.get_messages(args)),
    },
    { clock: T0 },
  );
  try {
    await rig.mount("c1");
    await until(() => count(rig, "get_messages", "c1") === 1, "first ask");
    await rig.page.locator("#msg-a").waitFor();
    await rig.page.clock.runFor(1000);
    await until(() => count(rig, "get_messages", "c1") === 2, "second ask");
    await rig.page.clock.runFor(999);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(count(rig, "get_messages", "c1") > 2, false);

    // A slow answer: the ticks and an event wait for it; one call at a time.
    let release;
    hold = new Promise((r) => (release = r));
    await rig.page.clock.runFor(1);
    await until(() => count(rig, "get_messages", "c1") === 3, "slow ask");
    await rig.page.clock.runFor(5000);
    await rig.emit("message-received", { conversation_id: "c1", from: "p", text: "x" });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(count(rig, "get_messages", "c1"), 3);
    hold = null;
    release();
    // The event asked for one more poll right after the slow one.
    await until(() => count(rig, "get_messages", "c1") === 4, "poll after the slow one");

    // An event for this conversation polls at once; one for another does not.
    await rig.emit("message-received", { conversation_id: "c2", from: "p", text: "x" });
    await rig.emit("message-reaction", { conversation_id: "c9", message_id: "a", emoji: "x" });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(count(rig, "get_messages", "c1"), 4);
    await rig.emit("messages-deleted", { conversation_id: "c1", message_ids: ["a"], deleted_conversation: false });
    await until(() => count(rig, "get_messages", "c1") === 5, "event poll");

    await rig.mount("c2");
    await rig.page.locator("#msg-b").waitFor();
    assert.equal(await rig.page.locator("#msg-a").count(), 0);
    const c1 = count(rig, "get_messages", "c1");
    await polls(rig, 3);
    assert.equal(count(rig, "get_messages", "c2"), 4);
    assert.equal(count(rig, "get_messages", "c1"), c1);
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});

test("unchanged messages keep their rows; a changed one is redrawn", async () => {
  const core = fakeCore({ messages: { c1: [msg("a"), msg("b", { is_mine: true, status: "sent" })] } });
  const rig = await openConversation(browser, core.answers, { clock: T0 });
  try {
    await rig.mount("c1");
    await rig.page.locator("#msg-b").waitFor();
    await rig.page.evaluate(() => {
      window.__rowA = document.getElementById("msg-a");
      window.__textA = document.querySelector("#msg-a .conv-text").firstChild;
    });
    core.state.messages.c1 = [msg("a"), msg("b", { is_mine: true, status: "read:" + (T0 + 120000) }), msg("c")];
    await rig.page.clock.runFor(1000);
    await rig.page.locator("#msg-c").waitFor();
    assert.equal(await rig.page.locator("#msg-b .conv-meta").textContent(), "Read 22:15");
    assert.equal(
      await rig.page.evaluate(
        () => window.__rowA === document.getElementById("msg-a") && window.__textA === document.querySelector("#msg-a .conv-text").firstChild,
      ),
      true,
    );
  } finally {
    await rig.close();
  }
});

// A poll whose answer text is unchanged is not parsed, and a list that only grew has only its tail
// parsed: what is shown must still be exactly the latest answer.
test("polled answers that repeat, grow, change and shrink are each shown as answered", async () => {
  const core = fakeCore({ messages: { c1: [msg("a"), msg("b")] } });
  const rig = await openConversation(browser, core.answers, { clock: T0 });
  const shown = () =>
    rig.page.evaluate(() => [...document.querySelectorAll(".conv-row")].map((r) => `${r.id} ${r.querySelector(".conv-text")?.textContent ?? ""}`));
  try {
    await rig.mount("c1");
    await rig.page.locator("#msg-b").waitFor();
    const steps = [
      ["the same", [msg("a"), msg("b")]],
      ["one more", [msg("a"), msg("b"), msg("c")]],
      ["two more", [msg("a"), msg("b"), msg("c"), msg("d"), msg("e")]],
      ["an old one changed", [msg("a", { text: "edited" }), msg("b"), msg("c"), msg("d"), msg("e")]],
      ["shorter", [msg("a", { text: "edited" }), msg("c")]],
      ["empty", []],
      ["again one", [msg("f")]],
      ["one more after that", [msg("f"), msg("g")]],
    ];
    for (const [name, list] of steps) {
      core.state.messages.c1 = list;
      const want = list.map((m) => `msg-${m.id} ${m.text}`);
      await polls(rig, 1);
      await until(async () => JSON.stringify(await shown()) === JSON.stringify(want), name);
    }
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});

test("read marks: on opening and on new received messages, only while the window is visible and focused", async () => {
  const core = fakeCore({ messages: { c1: [msg("a", { status: "read" }), msg("own", { is_mine: true })] } });
  const rig = await openConversation(browser, core.answers, { clock: T0 });
  const marks = () => count(rig, "mark_messages_read");
  const setSeen = (visible, focused) =>
    rig.page.evaluate(
      ([v, f]) => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (v ? "visible" : "hidden") });
        document.hasFocus = () => f;
        document.dispatchEvent(new Event("visibilitychange"));
        window.dispatchEvent(new Event(f ? "focus" : "blur"));
      },
      [visible, focused],
    );
  try {
    await rig.mount("c1");
    await until(() => marks() === 1, "mark on opening");
    assert.deepEqual(rig.calls.find((c) => c.cmd === "mark_messages_read").args, { conversationId: "c1" });
    // Nothing new: no more marks.
    await polls(rig, 3);
    assert.equal(marks(), 1);
    // A new received message while seen.
    core.state.messages.c1 = [...core.state.messages.c1, msg("n1")];
    await polls(rig, 1);
    await until(() => marks() === 2, "mark on a new message");
    // Hidden to the tray: a new message stays unread...
    await setSeen(false, false);
    core.state.messages.c1 = [...core.state.messages.c1, msg("n2")];
    await polls(rig, 1);
    await rig.page.locator("#msg-n2").waitFor();
    await polls(rig, 2);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(marks(), 2);
    // ...visible but not focused: still unread...
    await setSeen(true, false);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(marks(), 2);
    // ...until the window is seen again.
    await setSeen(true, true);
    await until(() => marks() === 3, "mark when seen again");
    // Opened while hidden: marked only once seen.
    await setSeen(false, false);
    await rig.mount("c2");
    await rig.page.locator(".conv-empty").waitFor();
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(count(rig, "mark_messages_read", "c2"), 0);
    await setSeen(true, true);
    await until(() => count(rig, "mark_messages_read", "c2") === 1, "mark c2");
  } finally {
    await rig.close();
  }
});

test("send time-out: the text at 5 s, no second send until the answer, then a reload", async () => {
  const core = fakeCore({ messages: { c1: [] } });
  let answer;
  const rig = await openConversation(
    browser,
    { ...core.answers, send_message: () => new Promise((r) => (answer = r)) },
    { clock: T0 },
  );
  const { page } = rig;
  try {
    await rig.mount("c1");
    await page.locator(".conv-empty", { hasText: "Send a message to start the conversation" }).waitFor();
    const input = page.getByRole("textbox", { name: "Message" });
    const send = page.getByRole("button", { name: "Send" });
    await input.fill("slow one");
    await input.press("Enter");
    await until(() => answer, "send call");
    await page.clock.runFor(4900);
    assert.equal(await page.locator(".conv-send-error").count(), 0);
    await page.clock.runFor(100);
    await page.locator(".conv-send-error").waitFor();
    assert.equal(await page.locator(".conv-send-error-text").textContent(), "Send error: Send timed out (5s): the message may still be sent");
    assert.equal(await send.isDisabled(), true);
    assert.equal(await input.inputValue(), "slow one");
    await input.press("Enter");
    await page.clock.runFor(1900);
    assert.equal(count(rig, "send_message"), 1);
    // The answer comes at 7 s: the message was sent after all.
    const polls = count(rig, "get_messages");
    core.state.messages.c1 = [msg("s", { text: "slow one", is_mine: true, status: "sent" })];
    answer({ id: "s" });
    await page.locator("#msg-s").waitFor();
    assert.ok(count(rig, "get_messages") > polls);
    assert.equal(await input.inputValue(), "");
    assert.equal(await page.locator(".conv-send-error").count(), 0);
    assert.equal(count(rig, "send_message"), 1);
  } finally {
    await rig.close();
  }
});

// A failed send's error and text stay however long the user looks away; only acting on it (typing,
// closing the error, sending again) takes the error away.
const NOT_CONNECTED_HINT = ". The contact is not connected: connect to the contact, then send again";
for (const { core, shown } of [
  {
    core: "No crypto session for this conversation. Add a contact first.",
    shown: "Send error: No crypto session for this conversation. Add a contact first.",
  },
  { core: "Session not established", shown: `Send error: Session not established${NOT_CONNECTED_HINT}` },
  { core: "No session for this peer", shown: `Send error: No session for this peer${NOT_CONNECTED_HINT}` },
  { core: "Network not started", shown: `Send error: Network not started${NOT_CONNECTED_HINT}` },
]) {
  test(`a failed send ("${core}") stays with its text until the user acts`, async () => {
    const rig = await openConversation(
      browser,
      {
        get_messages: () => [],
        send_message: () => {
          throw core;
        },
      },
      { clock: T0 },
    );
    const { page } = rig;
    try {
      await rig.mount("c1");
      const input = page.getByRole("textbox", { name: "Message" });
      const err = page.locator(".conv-send-error");
      const fail = async () => {
        const before = count(rig, "send_message");
        await input.press("Enter");
        await until(() => count(rig, "send_message") === before + 1, "the send");
        await err.waitFor();
        assert.equal(await page.locator(".conv-send-error-text").textContent(), shown);
      };
      await input.fill("hi");
      await fail();
      await page.clock.runFor(60000);
      assert.equal(await err.count(), 1);
      assert.equal(await input.inputValue(), "hi");

      // Typing takes it away; so does closing it; sending again replaces it.
      await input.pressSequentially("!");
      await err.waitFor({ state: "detached" });
      assert.equal(await input.inputValue(), "hi!");
      await fail();
      await page.getByRole("button", { name: "Dismiss error" }).click();
      await err.waitFor({ state: "detached" });
      assert.equal(await input.inputValue(), "hi!");
      await fail();
      await fail();
      assert.equal(await err.count(), 1);
      assert.equal(await input.inputValue(), "hi!");
    } finally {
      await rig.close();
    }
  });
}
