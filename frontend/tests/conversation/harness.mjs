// Opens the test page that mounts the conversation view (built here from the sources with esbuild;
// the page's own bundle stays as it is), on the fake bridge of rig.mjs.
import path from "node:path";
import { fileURLToPath } from "node:url";

import { build } from "esbuild";

import { openPage, origin } from "../rig.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

let bundle;
async function testBundle() {
  bundle ??= build({
    entryPoints: { "conv-test": path.join(here, "entry.tsx") },
    outdir: "/conv-out",
    bundle: true,
    write: false,
    format: "esm",
    target: ["es2022"],
    jsx: "automatic",
    jsxImportSource: "preact",
    logLevel: "warning",
  }).then((r) => {
    const files = {};
    for (const f of r.outputFiles) files[path.basename(f.path)] = f.text;
    return files;
  });
  return bundle;
}

const html = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>ZOLV</title>
<link rel="stylesheet" href="/app.css"><link rel="stylesheet" href="/conv-test.css">
<script type="module" src="/conv-test.js"></script></head><body><div id="root"></div></body></html>`;

// Answers as in openPage; `options.timezoneId` fixes the zone (UTC by default), `options.viewport`
// the window size, `options.clock` installs paused page time at that moment. Returns the rig with
// `mount(conversationId, opts)`.
export async function openConversation(browser, answers = {}, options = {}) {
  const files = await testBundle();
  const rig = await openPage(browser, answers, { "conv-test.js": files["conv-test.js"] }, {
    timezoneId: options.timezoneId ?? "UTC",
    viewport: options.viewport ?? { width: 1200, height: 800 },
    // Only for injecting axe-core; the page's own policy is otherwise what the window serves.
    bypassCSP: options.bypassCSP ?? false,
  });
  const csp = (await import("../rig.mjs")).csp;
  await rig.page.route(`${origin}/conv-test.html`, (route) =>
    route.fulfill({ status: 200, headers: { "content-type": "text/html; charset=utf-8", "content-security-policy": csp }, body: html }),
  );
  await rig.page.route(`${origin}/conv-test.css`, (route) =>
    route.fulfill({ status: 200, headers: { "content-type": "text/css; charset=utf-8", "content-security-policy": csp }, body: files["conv-test.css"] ?? "" }),
  );
  // Page time stands still unless the test moves it.
  if (options.clock) {
    // Installed a little earlier, since the clock runs until paused and a loaded machine is slow.
    await rig.page.clock.install({ time: options.clock - 10_000 });
    await rig.page.clock.pauseAt(options.clock + 1);
  }
  await rig.page.goto(`${origin}/conv-test.html`);
  await rig.page.waitForFunction(() => window.__conv !== undefined);
  rig.mount = (id, opts = {}) => rig.page.evaluate(([i, o]) => window.__conv.mount(i, o), [id, opts]);
  rig.callsOf = (cmd) => rig.calls.filter((c) => c.cmd === cmd);
  return rig;
}
