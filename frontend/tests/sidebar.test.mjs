// The sidebar in Chromium with the fake bridge: filters, rows, the row menu, folders, the network
// panel and stories.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { conv, emptyStatus, launch, openMain } from "./main-rig.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const names = (page) => page.locator(".conversation-name").allTextContents();
const callsOf = (rig, cmd) => rig.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

async function zone(page, timezoneId) {
  const s = await page.context().newCDPSession(page);
  await s.send("Emulation.setTimezoneOverride", { timezoneId });
}

async function until(fn, what = "condition") {
  for (let i = 0; i < 200; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

test("folders and search filter the list; counts are summed in the page; peer names get the grey badge", async () => {
  const list = [
    conv("a", "Alice", { unread_count: 2 }),
    conv("b", "Bob", { is_group: true }),
    conv("c", "Carol", { is_group: true, unread_count: 1 }),
    conv("d", "Peer 12D3KooW"),
  ];
  const rig = await openMain(browser, {
    get_conversations: () => list,
    get_folders: () => [{ id: "f1", name: "Work", conversation_ids: ["a", "d", "gone"] }],
  });
  const { page } = rig;
  try {
    await page.locator(".folder-chip", { hasText: "Work" }).waitFor();
    const chip = (label) => page.locator(".folder-chip", { hasText: label }).first();
    const cases = [
      ["All", "", ["Alice", "Bob", "Carol", "Peer 12D3KooW"]],
      ["Unread", "", ["Alice", "Carol"]],
      ["Groups", "", ["Bob", "Carol"]],
      ["Work", "", ["Alice", "Peer 12D3KooW"]],
      ["All", "AL", ["Alice"]],
      ["Groups", "o", ["Bob", "Carol"]],
      ["Work", "peer", ["Peer 12D3KooW"]],
      ["Unread", "zzz", []],
    ];
    for (const [folder, search, want] of cases) {
      await chip(folder).click();
      await page.fill(".sidebar-search", search);
      assert.deepEqual(await names(page), want, `${folder} / ${search}`);
    }
    // Nothing matched: said so, never "no conversations yet".
    assert.equal(await page.locator(".conversation-empty").textContent(), 'No conversations match "zzz".');
    await chip("All").click();
    assert.equal(await page.locator(".conversation-empty").textContent(), 'No conversations match "zzz".');
    await page.fill(".sidebar-search", "");
    await chip("Work").click();
    const work = await page.evaluate(() => document.querySelectorAll(".conversation-row").length);
    assert.equal(work, 2);
    await page.fill(".sidebar-search", "");
    await chip("All").click();
    const counts = await page.locator(".folder-chip").evaluateAll((els) => els.map((e) => e.textContent));
    assert.deepEqual(counts, ["All3", "Unread3", "Groups1", "Work2", "+ Folder"]);
    assert.deepEqual(await page.locator(".avatar.peer").allTextContents(), ["P"]);
    const colours = await page.locator(".avatar").evaluateAll((els) => els.map((e) => getComputedStyle(e).backgroundColor));
    assert.equal(new Set(colours.slice(0, 3)).size, 1);
    assert.notEqual(colours[3], colours[0]);
    assert.deepEqual(await page.locator(".save-contact").count(), 1);
    assert.deepEqual(rig.problems, []);
  } finally {
    await rig.close();
  }
});

test("an empty list says why: no conversations yet, nothing matched the search, or an empty folder", async () => {
  for (const { list, folder, search, want } of [
    { list: [], folder: "All", search: "", want: "No conversations yet.Add a contactor press Ctrl+K" },
    { list: [], folder: "All", search: "al", want: "No conversations yet.Add a contactor press Ctrl+K" },
    { list: [conv("a", "Alice")], folder: "All", search: "zzz", want: 'No conversations match "zzz".' },
    { list: [conv("a", "Alice")], folder: "Empty", search: "", want: "No conversations in this folder." },
    { list: [conv("a", "Alice")], folder: "Empty", search: " ali ", want: 'No conversations match "ali".' },
  ]) {
    const rig = await openMain(browser, {
      get_conversations: () => list,
      get_folders: () => [{ id: "f2", name: "Empty", conversation_ids: [] }],
    });
    try {
      const { page } = rig;
      await page.locator(".folder-chip", { hasText: "Empty" }).waitFor();
      await page.locator(".folder-chip", { hasText: folder }).first().click();
      await page.fill(".sidebar-search", search);
      await page.locator(".conversation-empty", { hasText: want.slice(0, 12) }).waitFor();
      assert.equal(await page.locator(".conversation-empty").textContent(), want, `${folder} / ${search}`);
    } finally {
      await rig.close();
    }
  }
});

test("row times: today's as hours and minutes, other days' as month and day, in the local zone", async () => {
  const now = Date.parse("2026-03-10T03:00:00Z"); // 12:00 in Tokyo
  const list = [
    conv("a", "Today", { last_message_time: Date.parse("2026-03-10T00:05:00Z"), last_message_preview: "hello" }),
    conv("b", "Just after midnight", { last_message_time: Date.parse("2026-03-09T15:30:00Z") }),
    conv("c", "Yesterday", { last_message_time: Date.parse("2026-03-09T14:30:00Z") }),
    conv("d", "Never", { last_message_time: 0 }),
  ];
  const rig = await openMain(browser, { get_conversations: () => list }, async (page) => {
    await zone(page, "Asia/Tokyo");
    await page.clock.install({ time: now });
  });
  try {
    await rig.page.locator(".conversation-row").nth(3).waitFor();
    assert.deepEqual(await rig.page.locator(".conversation-time").allTextContents(), ["09:05", "00:30", "Mar 9", ""]);
    assert.deepEqual(await rig.page.locator(".conversation-preview").allTextContents(), [
      "hello",
      "No messages yet",
      "No messages yet",
      "No messages yet",
    ]);
  } finally {
    await rig.close();
  }
});

test("rename by Enter, on blur and not on Escape or a blank name; Save contact opens an empty field", async () => {
  const rig = await openMain(browser, { get_conversations: () => [conv("a", "Alice"), conv("p", "Peer 12D3KooW")] });
  const { page } = rig;
  try {
    await page.locator(".conversation-row").nth(1).waitFor();
    const rename = async (name) => {
      await page.locator(".conversation-row", { hasText: name }).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Rename" }).click();
      return page.locator(".rename-field");
    };
    let field = await rename("Alice");
    assert.equal(await field.inputValue(), "Alice");
    await field.fill("  Alicia ");
    await field.press("Enter");
    await until(() => callsOf(rig, "rename_contact").length === 1, "rename by Enter");

    field = await rename("Alice");
    await field.fill("Nope");
    await field.press("Escape");
    assert.equal(await page.locator(".rename-field").count(), 0);

    field = await rename("Alice");
    await field.fill("   ");
    await field.press("Enter");

    await page.getByRole("button", { name: "Save contact" }).click();
    field = page.locator(".rename-field");
    assert.equal(await field.inputValue(), "");
    await field.fill("Dave");
    await page.locator(".sidebar-search").click();
    await until(() => callsOf(rig, "rename_contact").length === 2, "rename on blur");

    field = await rename("Peer");
    assert.equal(await field.inputValue(), "", "a peer's placeholder name is not prefilled");
    await field.press("Escape");
    assert.deepEqual(callsOf(rig, "rename_contact"), [
      { conversationId: "a", newName: "Alicia" },
      { conversationId: "p", newName: "Dave" },
    ]);
  } finally {
    await rig.close();
  }
});

test("deleting a conversation clears the selection only when it was the selected one", async () => {
  let list = [conv("a", "Alice"), conv("b", "Bob")];
  const rig = await openMain(browser, {
    get_conversations: () => list,
    delete_conversation: ({ conversationId }) => {
      list = list.filter((c) => c.id !== conversationId);
      return null;
    },
  });
  const { page } = rig;
  try {
    const del = async (name) => {
      await page.locator(".conversation-row", { hasText: name }).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Delete conversation" }).click();
    };
    await page.locator(".conversation-row", { hasText: "Bob" }).click();
    await page.locator('.conversation[data-conversation-id="b"]').waitFor({ state: "attached" });
    await del("Alice");
    await until(async () => (await names(page)).length === 1, "Alice gone");
    assert.equal(await page.locator('.conversation[data-conversation-id="b"]').count(), 1);
    await del("Bob");
    await page.locator(".conv-none").waitFor();
    assert.deepEqual(callsOf(rig, "delete_conversation"), [
      { conversationId: "a", forEveryone: false },
      { conversationId: "b", forEveryone: false },
    ]);
  } finally {
    await rig.close();
  }
});

test("folders: create, add and remove a conversation through the row menu, delete the selected folder", async () => {
  let folders = [];
  const rig = await openMain(browser, {
    get_conversations: () => [conv("a", "Alice", { unread_count: 4 }), conv("b", "Bob")],
    get_folders: () => folders,
    create_folder: ({ name }) => {
      const f = { id: `f${folders.length + 1}`, name, conversation_ids: [] };
      folders = [...folders, f];
      return f;
    },
    add_to_folder: ({ conversationId, folderId }) => {
      folders = folders.map((f) => (f.id === folderId ? { ...f, conversation_ids: [...f.conversation_ids, conversationId] } : f));
    },
    remove_from_folder: ({ conversationId, folderId }) => {
      folders = folders.map((f) => (f.id === folderId ? { ...f, conversation_ids: f.conversation_ids.filter((c) => c !== conversationId) } : f));
    },
    delete_folder: ({ folderId }) => {
      folders = folders.filter((f) => f.id !== folderId);
    },
  });
  const { page } = rig;
  try {
    await page.getByRole("button", { name: "+ Folder" }).click();
    await page.getByPlaceholder("Folder name...").fill("   ");
    await page.getByPlaceholder("Folder name...").press("Enter");
    await page.getByPlaceholder("Folder name...").fill("  Trips ");
    await page.getByPlaceholder("Folder name...").press("Enter");
    const trips = page.locator(".folder-chip", { hasText: "Trips" });
    await trips.waitFor();
    assert.deepEqual(callsOf(rig, "create_folder"), [{ name: "Trips" }]);

    await page.locator(".conversation-row", { hasText: "Alice" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Add to folder Trips" }).click();
    await until(async () => (await trips.textContent()) === "Trips4", "count after adding");
    await trips.click();
    assert.deepEqual(await names(page), ["Alice"]);

    await page.locator(".conversation-row", { hasText: "Alice" }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Remove from folder Trips" }).click();
    await until(async () => (await names(page)).length === 0, "list empty after removing");

    await page.getByRole("button", { name: "Delete folder" }).click();
    await until(async () => (await page.locator(".folder-chip", { hasText: "Trips" }).count()) === 0, "folder gone");
    assert.equal(await page.locator(".folder-chip.active").textContent(), "All4");
    assert.deepEqual(await names(page), ["Alice", "Bob"]);
    assert.deepEqual(callsOf(rig, "add_to_folder"), [{ conversationId: "a", folderId: "f1" }]);
    assert.deepEqual(callsOf(rig, "remove_from_folder"), [{ conversationId: "a", folderId: "f1" }]);
    assert.deepEqual(callsOf(rig, "delete_folder"), [{ folderId: "f1" }]);
  } finally {
    await rig.close();
  }
});

test("network panel: status texts, the address to share, connect flows, and one start per page load", async () => {
  let status = emptyStatus;
  let fail = null;
  const rig = await openMain(
    browser,
    {
      get_network_status: () => status,
      get_network_diagnostics: () => ({
        vpn_detected: true,
        vpn_interface: "wg0",
        multicast_works: false,
        guidance: "Use Direct Connect below.",
        suggest_direct_connect: true,
      }),
      connect_to_peer: () => {
        if (fail) throw fail;
      },
    },
    (page) => page.clock.install(),
  );
  const { page } = rig;
  const line = page.locator(".network-status");
  const tick = () => page.clock.runFor(2000);
  try {
    await page.locator(".network-guidance").waitFor();
    assert.equal(await page.locator(".network-guidance").textContent(), "VPN detected. Use Direct Connect below.");
    const texts = [
      [emptyStatus, "Starting network..."],
      [{ ...emptyStatus, running: true }, "No peers yet"],
      [{ ...emptyStatus, running: true, peer_count: 1 }, "1 peer connected"],
      [{ ...emptyStatus, running: true, peer_count: 3 }, "3 peers connected"],
    ];
    for (const [s, want] of texts) {
      status = s;
      await tick();
      await until(async () => (await line.textContent()).includes(want), want);
    }
    // The peers the core lists are shown by their identifiers, shortened, the full one as the hint.
    const peer = "12D3KooWPeerB0123456789abcdefghij";
    status = { ...emptyStatus, running: true, peer_count: 1, peers: [{ peer_id: peer, addresses: [], discovered_at: 1 }] };
    await tick();
    await until(async () => (await page.locator(".network-peer").count()) === 1, "the peer listed");
    assert.equal(await page.locator(".network-peer").textContent(), "12D3KooWPeerB012…");
    assert.equal(await page.locator(".network-peer").getAttribute("title"), peer);
    const addresses = [
      [["/ip4/127.0.0.1/udp/4001/quic-v1/p2p/X", "/ip4/192.168.1.5/udp/4001/quic-v1/p2p/X"], "/ip4/192.168.1.5/udp/4001/quic-v1/p2p/X"],
      [["/ip4/127.147.0.1/udp/1/quic-v1", "/ip6/fe80::1/udp/1/quic-v1"], "/ip6/fe80::1/udp/1/quic-v1"],
      [["/ip4/127.0.0.1/udp/4001/quic-v1"], "/ip4/127.0.0.1/udp/4001/quic-v1"],
    ];
    for (const [listen, want] of addresses) {
      status = { ...emptyStatus, running: true, listen_addresses: listen };
      await tick();
      await until(async () => (await page.locator(".network-address-value").textContent().catch(() => "")) === want, want);
    }
    status = { ...emptyStatus, running: true };
    await tick();
    await until(async () => (await page.locator(".network-address").count()) === 0, "no address");

    const field = page.getByPlaceholder("Paste peer address...");
    await field.fill("   ");
    await field.press("Enter");
    assert.equal(await page.locator(".network-dial").count(), 0);
    await field.fill(" /ip4/10.0.0.2/udp/4001/quic-v1 ");
    await page.getByRole("button", { name: "Connect" }).click();
    await page.locator(".network-dial", { hasText: "Dial sent" }).waitFor();
    await page.clock.runFor(3000);
    await until(async () => (await page.locator(".network-dial").count()) === 0, "dial text gone");
    fail = "Invalid address: bad";
    await field.fill("nope");
    await field.press("Enter");
    await page.locator(".network-dial", { hasText: "Error: Invalid address: bad" }).waitFor();
    assert.deepEqual(callsOf(rig, "connect_to_peer"), [{ addr: "/ip4/10.0.0.2/udp/4001/quic-v1" }, { addr: "nope" }]);

    await page.keyboard.press("Control+k");
    await page.keyboard.type("settings");
    await page.keyboard.press("Enter");
    // Settings show the discovery state the panel's diagnostics found, not a fixed "Active".
    await page.locator(".setting-row", { hasText: "LAN Discovery" }).getByRole("button", { name: "Unavailable" }).waitFor();
    await page.getByRole("button", { name: "Back" }).click();
    await page.locator(".network-panel").waitFor();
    await tick();
    assert.equal(callsOf(rig, "start_network").length, 1);
    assert.equal(callsOf(rig, "get_network_diagnostics").length, 1);
  } finally {
    await rig.close();
  }
});

test("stories: grouped by author in order of appearance, viewer timing, ages and view marks", async () => {
  const now = Date.parse("2026-03-10T12:00:00Z");
  const story = (id, author, name, ageMs, viewed, content = id) => ({
    story_id: id,
    content_type: "text",
    content,
    background_color: "#0074D9",
    expires_at: now + 1e6,
    author_peer_id: author,
    author_name: name,
    created_at: now - ageMs,
    viewed,
    viewers: [],
  });
  const stories = [
    story("s1", "self", "Me", 10_000, true, "first"),
    story("s2", "other", "", 5 * 60_000, false),
    story("s3", "self", "Me", 3 * 3600_000, false, "second"),
    story("s4", "self", "Me", 2 * 86400_000, true, "third"),
  ];
  const rig = await openMain(browser, { get_stories: () => stories }, (page) => page.clock.install({ time: now }));
  const { page } = rig;
  try {
    await page.locator(".story-item").nth(2).waitFor();
    assert.deepEqual(await page.locator(".story-name").allTextContents(), ["Your Story", "Me", "Unknown"]);
    assert.deepEqual(await page.locator(".story-disc").evaluateAll((els) => els.map((e) => e.classList.contains("unviewed"))), [false, true, true]);
    await page.locator(".story-item", { hasText: "Me" }).click();
    const content = page.locator(".story-content");
    const ageText = page.locator(".story-age");
    assert.equal(await content.textContent(), "first");
    assert.equal(await ageText.textContent(), "just now");
    await page.clock.runFor(5000);
    await until(async () => (await content.textContent()) === "second", "second story");
    assert.equal(await ageText.textContent(), "3h ago");
    await page.keyboard.press("ArrowRight");
    assert.equal(await content.textContent(), "third");
    assert.equal(await ageText.textContent(), "2d ago");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await content.textContent(), "second");
    const before = callsOf(rig, "get_stories").length;
    await page.keyboard.press("ArrowRight");
    await page.clock.runFor(5000);
    await until(async () => (await page.locator(".story-viewer").count()) === 0, "viewer closed after the last story");
    await until(() => callsOf(rig, "get_stories").length > before, "stories reloaded");
    assert.deepEqual(callsOf(rig, "view_story"), [{ storyId: "s3" }]);

    await page.locator(".story-item", { hasText: "Unknown" }).click();
    assert.equal(await ageText.textContent(), "5m ago");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".story-viewer").count(), 0);

    await page.locator(".story-item", { hasText: "Your Story" }).click();
    const post = page.getByRole("button", { name: "Post", exact: true });
    assert.equal(await post.isDisabled(), true);
    await page.mouse.click(5, 5);
    assert.equal(await page.getByRole("dialog", { name: "Post Story" }).count(), 1, "a click outside keeps Post Story open");
    await page.getByPlaceholder("What's on your mind?").fill("  hello  ");
    await page.getByRole("radio", { name: "#B10DC9" }).click();
    await post.click();
    await until(() => callsOf(rig, "post_story").length === 1, "posted");
    assert.deepEqual(callsOf(rig, "post_story"), [{ content: "hello", contentType: "text", backgroundColor: "#B10DC9" }]);
  } finally {
    await rig.close();
  }
});
