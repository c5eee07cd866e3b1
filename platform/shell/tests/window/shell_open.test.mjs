import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { installLinkRecorder, sleep, startApp, waitFor } from "./rig.mjs";

let s;
let recorded;


before(async () => {
  recorded = installLinkRecorder(["http", "https", "mailto"]);
  s = await startApp();
});
after(async () => {
  await s?.close();
});

test("only http, https and mailto links reach the default handler, each once and exactly", async () => {
  const refused = [
    "javascript:alert(1)",
    "file:///etc/passwd",
    "data:text/html,<b>x</b>",
    "zolv://app/",
    "https://",
    "https://example.org/" + "a".repeat(9 * 1024),
    "https://example.org/a b",
    "https://example.org/\n",
    "ftp://example.org/",
  ];
  for (const url of refused) {
    assert.deepEqual(await s.invoke("plugin:shell|open", { url }), {
      id: 1,
      err: "Cannot open link: only http, https and mailto links are allowed",
    }, url);
  }
  assert.deepEqual(await s.invoke("plugin:shell|open", {}), {
    id: 1,
    err: "Cannot open link: only http, https and mailto links are allowed",
  });
  // What the handler gets: web links whole, mail links as the address only.
  const allowed = [
    ["https://example.org/a?b=c&d=e#f", "https://example.org/a?b=c&d=e#f"],
    ["HTTP://EXAMPLE.ORG/", "HTTP://EXAMPLE.ORG/"],
    ["mailto:someone@example.org?attach=/etc/passwd&subject=hi", "mailto:someone@example.org"],
  ];
  for (const [url] of allowed) assert.deepEqual(await s.invoke("plugin:shell|open", { url }), { id: 1, ok: null }, url);
  await waitFor("the links recorded", () => recorded().length >= allowed.length);
  await sleep(500);
  assert.deepEqual(recorded().sort(), allowed.map(([, handed]) => handed).sort());
  assert.equal(await s.url(), "zolv://app/index.html");
  assert.equal((await s.windowHandles()).length, 1);
});
