// Headless Chromium with a fake bridge: the built page is served under a fake https origin with
// the window's content security policy, every other request is aborted, and window.webkit's
// message handler is replaced before the page's scripts run. Calls are recorded; answers come
// from a table of handlers; only the core's command names (and the two plug-in operations) are
// accepted, so a page that calls anything else fails its test.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const dist = process.env.ZOLV_DIST ?? path.join(here, "..", "dist");
export const commandsFile = process.env.ZOLV_COMMANDS_JSON ?? path.join(here, "..", "commands.json");
export const origin = "https://app.zolv.invalid";
export const csp =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'";

const mime = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};
const pluginOperations = ["plugin:shell|open", "plugin:dialog|open"];

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
}

// Opens the page in a fresh context. `answers` maps a command name to a function of its args
// returning the answer (or throwing a string to reject); a known command without an entry answers
// null. `extra` serves further files by name (test modules, pages, style sheets; typed by their
// extension, a script when it has none of the known ones); `contextOptions` go to the browser
// context (viewport, reduced motion, CSP bypass for injected checkers).
export async function openPage(browser, answers = {}, extra = {}, contextOptions = {}) {
  const known = new Set([...JSON.parse(await readFile(commandsFile, "utf8")), ...pluginOperations]);
  const calls = [];
  const problems = [];
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) return route.abort();
    const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    let body = extra[name];
    try {
      if (body !== undefined) {
        const type = mime[path.extname(name)] ?? mime[".js"];
        return route.fulfill({ status: 200, headers: { "content-type": type, "content-security-policy": csp }, body });
      }
      if (name.includes("/")) throw new Error("nested");
      body = await readFile(path.join(dist, name));
    } catch {
      return route.fulfill({ status: 404, headers: { "content-security-policy": csp }, body: "" });
    }
    return route.fulfill({
      status: 200,
      headers: { "content-type": mime[path.extname(name)] ?? "application/octet-stream", "content-security-policy": csp },
      body,
    });
  });
  await page.exposeFunction("__zolvFakeBridge", async (text) => {
    const { id, cmd, args } = JSON.parse(text);
    calls.push({ cmd, args });
    if (!known.has(cmd)) {
      problems.push(`unknown command ${cmd}`);
      return JSON.stringify({ id, err: `Command ${cmd} not found` });
    }
    const answer = answers[cmd];
    if (!answer) return JSON.stringify({ id, ok: null });
    try {
      return JSON.stringify({ id, ok: (await answer(args)) ?? null });
    } catch (e) {
      return JSON.stringify({ id, err: String(e) });
    }
  });
  // Answers come back as the shell delivers them: a later "zolv-answer" event with the text.
  await page.addInitScript(() => {
    const postMessage = (text) => {
      window.__zolvFakeBridge(text).then((answer) => window.dispatchEvent(new CustomEvent("zolv-answer", { detail: answer })));
    };
    window.webkit = { messageHandlers: { zolv: { postMessage } } };
  });
  return {
    page,
    calls,
    problems,
    // Delivers an event as the shell does: name and payload JSON text as arguments.
    emit: (name, payload) => page.evaluate(([n, p]) => window.__zolvEvent?.(n, p), [name, JSON.stringify(payload)]),
    close: () => context.close(),
  };
}

export async function goto(page) {
  await page.goto(`${origin}/`);
}
