import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { sleep, startApp, waitFor, work } from "./rig.mjs";

const record = path.join(work, "opened.txt");
let s;

// A default handler for web and mail links that records the one argument it is given.
function installHandler() {
  const apps = path.join(process.env.XDG_DATA_HOME, "applications");
  mkdirSync(apps, { recursive: true });
  const script = path.join(work, "record-link.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(
    path.join(apps, "zolv-test-links.desktop"),
    `[Desktop Entry]\nType=Application\nName=Link recorder\nExec=${script} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n",
  );
  mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(
    path.join(process.env.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Default Applications]\n" +
      ["http", "https", "mailto"].map((s) => `x-scheme-handler/${s}=zolv-test-links.desktop\n`).join(""),
  );
}

const recorded = () => (existsSync(record) ? readFileSync(record, "utf8").split("\n").filter(Boolean) : []);

before(async () => {
  installHandler();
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
  const allowed = ["https://example.org/a?b=c&d=e#f", "HTTP://EXAMPLE.ORG/", "mailto:someone@example.org?subject=hi"];
  for (const url of allowed) assert.deepEqual(await s.invoke("plugin:shell|open", { url }), { id: 1, ok: null }, url);
  await waitFor("the links recorded", () => recorded().length >= allowed.length);
  await sleep(500);
  assert.deepEqual(recorded().sort(), [...allowed].sort());
  assert.equal(await s.url(), "zolv://app/index.html");
  assert.equal((await s.windowHandles()).length, 1);
});
