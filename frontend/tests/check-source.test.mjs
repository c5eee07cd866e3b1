import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const check = path.join(here, "..", "scripts", "check-source.mjs");

test("the source check passes the page's sources", () => {
  const r = spawnSync(process.execPath, [check, path.join(here, "..", "src")], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
});

test("the source check fails a file that writes innerHTML", () => {
  const r = spawnSync(process.execPath, [check, path.join(here, "fixtures", "unsafe")], { encoding: "utf8" });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /render\.ts:2: innerHTML is not allowed/);
});
