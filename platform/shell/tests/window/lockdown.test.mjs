import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { sleep, startApp } from "./rig.mjs";

const csp =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'";

let s;
before(async () => {
  s = await startApp();
});
after(async () => {
  await s?.close();
});

async function stillHome() {
  await sleep(500);
  assert.equal(await s.url(), "zolv://app/index.html");
  assert.equal((await s.windowHandles()).length, 1);
  assert.equal(await s.execute(() => document.querySelector("h1")?.textContent), "ZOLV");
}

test("every response carries the policy byte for byte; unknown files are not found", async () => {
  const seen = await s.executeAsync(async () => {
    const out = [];
    for (const p of ["/", "/index.html", "/app.js", "/app.css", "/events.js", "/missing.js", "/dist/app.js"]) {
      const r = await fetch(p);
      out.push({ p, status: r.status, csp: r.headers.get("content-security-policy"), type: r.headers.get("content-type") });
    }
    return out;
  });
  for (const r of seen) assert.equal(r.csp, csp, r.p);
  assert.deepEqual(
    seen.map((r) => [r.p, r.status]),
    [["/", 200], ["/index.html", 200], ["/app.js", 200], ["/app.css", 200], ["/events.js", 200], ["/missing.js", 404], ["/dist/app.js", 404]],
  );
  assert.equal(seen[2].type, "text/javascript; charset=utf-8");
});

test("the page is a secure context and cannot reach another origin", async () => {
  assert.equal(await s.execute(() => window.isSecureContext), true);
  const blocked = await s.executeAsync(async () => {
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
    const outside = await fetch("https://example.org/").then(() => "loaded", () => "refused");
    const otherHost = await fetch("zolv://other/index.html").then(() => "loaded", () => "refused");
    const img = await new Promise((resolve) => {
      const el = document.createElement("img");
      el.onload = () => resolve("loaded");
      el.onerror = () => resolve("refused");
      el.src = "https://example.org/x.png";
      document.body.append(el);
    });
    await new Promise((r) => setTimeout(r, 100));
    return { outside, otherHost, img, violations: [...new Set(violations)].sort() };
  });
  assert.deepEqual(blocked, { outside: "refused", otherHost: "refused", img: "refused", violations: ["connect-src", "img-src"] });
});

test("navigation away, new windows and form posts leave the page where it is", async () => {
  await s.execute(() => {
    location.href = "https://example.org/";
  });
  await stillHome();

  await s.execute(() => {
    const a = document.createElement("a");
    a.href = "https://example.org/";
    a.target = "_blank";
    a.id = "blank-link";
    a.textContent = "out";
    document.body.append(a);
  });
  const link = await s.cmd("POST", "/element", { using: "css selector", value: "#blank-link" });
  await s.cmd("POST", `/element/${Object.values(link)[0]}/click`, {});
  await stillHome();

  assert.equal(await s.execute(() => window.open("https://example.org/")), null);
  assert.equal(await s.execute(() => window.open("zolv://app/index.html")), null);
  await stillHome();

  await s.execute(() => {
    const f = document.createElement("form");
    f.method = "post";
    f.action = "https://example.org/collect";
    const i = document.createElement("input");
    i.name = "secret";
    i.value = "x";
    f.append(i);
    document.body.append(f);
    f.submit();
  });
  await stillHome();
});
