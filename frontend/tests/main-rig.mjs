// Opens the main screen in the fake-bridge rig through a test-only root (tests/harness), built
// here from the sources, so these tests need no lock screen in front of it.
import path from "node:path";
import { fileURLToPath } from "node:url";

import { build } from "esbuild";

import { launch, openPage, origin } from "./rig.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
let bundle;

async function harnessFiles() {
  if (!bundle) {
    const out = await build({
      entryPoints: { harness: path.join(here, "harness", "main-harness.tsx") },
      bundle: true,
      format: "esm",
      write: false,
      outdir: path.join(here, "out"),
      jsx: "automatic",
      jsxImportSource: "preact",
      target: ["es2022"],
      logLevel: "error",
    });
    const js = out.outputFiles.find((f) => f.path.endsWith(".js")).text;
    const css = out.outputFiles.find((f) => f.path.endsWith(".css"))?.text ?? "";
    const html =
      '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>ZOLV</title>' +
      '<link rel="stylesheet" href="/app.css"><link rel="stylesheet" href="/harness.css">' +
      '<script type="module" src="/harness.js"></script></head><body><div id="root"></div></body></html>';
    bundle = { "harness.js": js, "harness.css": css, "main.html": html };
  }
  return bundle;
}

export const emptyStatus = { running: false, local_peer_id: null, peer_count: 0, peers: [], listen_addresses: [] };

// Answers every poll of the main screen with something sensible unless the test says otherwise.
export function defaultAnswers(over = {}) {
  return {
    get_conversations: () => [],
    get_folders: () => [],
    get_stories: () => [],
    get_network_status: () => emptyStatus,
    get_network_diagnostics: () => ({
      vpn_detected: false,
      vpn_interface: null,
      multicast_works: true,
      guidance: null,
      suggest_direct_connect: false,
    }),
    start_network: () => "12D3KooWLocal",
    ...over,
  };
}

// Opens the main screen; `setup(page)` runs before the page loads (clock, time zone, size).
export async function openMain(browser, answers = {}, setup) {
  const rig = await openPage(browser, defaultAnswers(answers), await harnessFiles());
  if (setup) await setup(rig.page);
  await rig.page.goto(`${origin}/main.html`);
  await rig.page.locator(".main-screen").waitFor();
  return rig;
}

export function conv(id, name, extra = {}) {
  return { id, display_name: name, last_message_preview: "", last_message_time: 0, unread_count: 0, is_group: false, ...extra };
}

export { launch };
