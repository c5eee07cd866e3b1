// The real-window rig: WebKitWebDriver starts zolv-desktop --automation in this session (Xvfb,
// session bus and keyring set up by run_in_session.sh), and a small W3C WebDriver client talks
// to it over fetch on loopback.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";

export const desktop = process.env.ZOLV_DESKTOP;
export const work = process.env.ZOLV_TEST_WORK;
export const dataDir = `${process.env.XDG_DATA_HOME}/org.zolv.desktop`;
let nextPort = 4444;

export const ENTER = "\uE007";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Makes a recorder the session's default handler for links of `schemes`: it records the one
// argument it is given. Returns what it has recorded so far, one entry per call.
export function installLinkRecorder(schemes) {
  const record = path.join(work, "opened.txt");
  const apps = path.join(process.env.XDG_DATA_HOME, "applications");
  mkdirSync(apps, { recursive: true });
  const script = path.join(work, "record-link.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(
    path.join(apps, "zolv-test-links.desktop"),
    `[Desktop Entry]\nType=Application\nName=Link recorder\nExec=${script} %u\n` +
      `MimeType=${schemes.map((s) => `x-scheme-handler/${s};`).join("")}\nNoDisplay=true\n`,
  );
  mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(
    path.join(process.env.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Default Applications]\n" + schemes.map((s) => `x-scheme-handler/${s}=zolv-test-links.desktop\n`).join(""),
  );
  return () => (existsSync(record) ? readFileSync(record, "utf8").split("\n").filter(Boolean) : []);
}

// Calls `onMessage` with each JSON line `stream` carries (and the line's own text).
export function readJsonLines(stream, onMessage) {
  let buf = "";
  stream.on("data", (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      onMessage(JSON.parse(line), line);
    }
  });
}

class WebDriverError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

// Errors of a click or of typing into an element that was found but cannot take it yet (still
// laid out, covered, disabled or replaced for a moment): the rig tries again.
const notYet = new Set(["element not interactable", "element click intercepted", "stale element reference"]);

// Defined in every script the rig runs in the page: `zolvPost(message)` posts `message` to the
// bridge as the page's door does and resolves to the text of the answer with the message's id
// (null when it has none; answers with the same id are taken in order).
const postPrelude = `const zolvPost = (message) => {
  if (!window.__zolvTestPosts) {
    const byId = new Map();
    window.addEventListener("zolv-answer", (e) => {
      let id;
      try { id = JSON.parse(e.detail).id ?? null; } catch { return; }
      const q = byId.get(id);
      if (q && q.length > 0) q.shift()(e.detail);
    });
    window.__zolvTestPosts = byId;
  }
  let id = null;
  try {
    const m = JSON.parse(message);
    if (m !== null && typeof m === "object" && (typeof m.id === "number" || typeof m.id === "string")) id = m.id;
  } catch {}
  return new Promise((resolve) => {
    const byId = window.__zolvTestPosts;
    if (!byId.has(id)) byId.set(id, []);
    byId.get(id).push(resolve);
    window.webkit.messageHandlers.zolv.postMessage(message);
  });
};
`;

const elementId = (ref) => ref["element-6066-11e4-a52e-4f735466cecf"];

function childrenOf(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((t) =>
      readFileSync(`/proc/${pid}/task/${t}/children`, "utf8").split(" ").filter(Boolean).map(Number),
    );
  } catch {
    return [];
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return !readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z ");
  } catch {
    return false;
  }
}

// The application the driver started, while it runs: its pid, else null.
export function appPid(session) {
  for (const pid of childrenOf(session.driver.child.pid)) {
    try {
      if (readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "zolv-desktop" && alive(pid)) return pid;
    } catch {}
  }
  return null;
}

export class Session {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
  }

  async cmd(method, path, body) {
    const res = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new WebDriverError(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`, json.value?.error);
    return json.value;
  }

  // Runs `fn` (a function's source) in the page; `args` go as arguments.
  execute(fn, ...args) {
    return this.cmd("POST", "/execute/sync", { script: `${postPrelude}return (${fn}).apply(null, arguments)`, args });
  }

  // `fn` gets the arguments and a last `done` callback.
  executeAsync(fn, ...args) {
    return this.cmd("POST", "/execute/async", {
      script: `${postPrelude}const done = arguments[arguments.length - 1]; Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1))).then(done, (e) => done({ thrown: String(e) }));`,
      args,
    });
  }

  url() {
    return this.cmd("GET", "/url");
  }

  windowHandles() {
    return this.cmd("GET", "/window/handles");
  }

  // Calls a command through the page's bridge; resolves to {ok} or {err} as the page saw it.
  invoke(cmd, args = {}) {
    return this.executeAsync(
      (c, a) => zolvPost(JSON.stringify({ id: 1, cmd: c, args: a })).then((reply) => JSON.parse(reply)),
      cmd,
      args,
    );
  }

  // The first element matching `css` (or a locator {using, value}) once there is one and it is
  // shown; a WebDriver reference.
  async find(css, timeoutMs = 30000) {
    const locator = typeof css === "string" ? { using: "css selector", value: css } : css;
    const what = locator.value;
    const ref = await waitFor(`element ${what}`, async () => {
      const found = await this.cmd("POST", "/elements", locator);
      return found.length > 0 ? found[0] : null;
    }, timeoutMs);
    await waitFor(`${what} shown`, async () => {
      try {
        return (await this.cmd("GET", `/element/${elementId(ref)}/displayed`)) === true;
      } catch (e) {
        // Drawn anew since it was found: look it up again.
        if (e instanceof WebDriverError && e.code === "stale element reference") return true;
        throw e;
      }
    }, timeoutMs);
    return ref;
  }

  // Runs `action` on the element matching `css` once it can take it: found and shown is not
  // always enough on a busy machine (still moving in, covered, or drawn anew).
  async whenInteractable(css, action, timeoutMs = 30000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const ref = await this.find(css, Math.max(end - Date.now(), 1000));
      try {
        return await action(elementId(ref));
      } catch (e) {
        if (!(e instanceof WebDriverError) || !notYet.has(e.code) || Date.now() > end) throw e;
      }
      await sleep(100);
    }
  }

  // Clicks as a pointer would (WebDriver's element click, at the element's centre).
  click(css) {
    return this.whenInteractable(css, (id) => this.cmd("POST", `/element/${id}/click`, {}));
  }

  // Types `text` into the element as keys.
  typeInto(css, text) {
    return this.whenInteractable(css, (id) => this.cmd("POST", `/element/${id}/value`, { text }));
  }

  async close() {
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: "DELETE" });
    } catch {}
    await this.driver.stop();
  }
}

// Starts WebKitWebDriver and a session with zolv-desktop --automation (or another `binary` that
// takes the same flag); waits for the page.
export async function startApp({ extraArgs = [], env = {}, binary = desktop } = {}) {
  if (!binary || !existsSync(binary)) throw new Error("ZOLV_DESKTOP must name the zolv-desktop binary");
  const port = nextPort++;
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
  });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const driver = {
    child,
    log: () => log,
    // Ends the driver and the application it started (which outlives it otherwise).
    async stop() {
      const started = childrenOf(child.pid);
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await once(child, "exit");
      }
      for (const pid of started) {
        for (let i = 0; i < 100 && alive(pid); i++) await sleep(50);
        if (alive(pid)) process.kill(pid, "SIGKILL");
      }
    },
  };
  const base = `http://127.0.0.1:${port}`;
  await waitFor("WebDriver", async () => {
    try {
      return (await fetch(`${base}/status`)).ok;
    } catch {
      return false;
    }
  });
  const res = await fetch(`${base}/session`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation", ...extraArgs] } },
      },
    }),
  });
  const json = await res.json();
  if (!res.ok) {
    await driver.stop();
    throw new Error(`new session: ${JSON.stringify(json)}\n${log}`);
  }
  const session = new Session(base, json.value.sessionId, driver);
  await waitFor("the page", async () => {
    try {
      return (await session.url()).startsWith("zolv://app/") &&
        (await session.execute(() => document.readyState === "complete" && !!document.querySelector("h1")));
    } catch {
      return false;
    }
  });
  return session;
}

// Runs a program to its end; resolves with {code, stdout, stderr}.
export async function run(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += d));
  child.stderr.on("data", (d) => (stderr += d));
  const [code] = await once(child, "exit");
  return { code, stdout, stderr };
}

export const helpers = process.env.ZOLV_TEST_HELPERS;
export const helperScripts = new URL("../helpers/", import.meta.url).pathname;

// The id of the top-level window titled "ZOLV" (mapped or not), once it exists. A loaded
// two-core machine can take well over 20 s to start the toolkit and the web processes.
export async function zolvWindow() {
  return waitFor("the ZOLV window", async () => {
    const r = await run("xdotool", ["search", "--name", "^ZOLV$"]);
    for (const id of r.stdout.split("\n").filter(Boolean)) {
      const info = await run("xwininfo", ["-id", id]);
      if (/Width: 1200/.test(info.stdout) || /Map State: IsUnMapped/.test(info.stdout)) return id;
    }
    return null;
  }, 60000);
}

export async function windowInfo(id) {
  const r = await run("xwininfo", ["-id", id]);
  const num = (k) => Number(new RegExp(`${k}: (\\d+)`).exec(r.stdout)?.[1]);
  return { width: num("Width"), height: num("Height"), mapState: /Map State: (\w+)/.exec(r.stdout)?.[1] };
}

// A long-running helper whose standard output is read as JSON lines.
export function startHelper(cmd, args) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  let buf = "";
  child.stdout.on("data", (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      lines.push(JSON.parse(buf.slice(0, i)));
      buf = buf.slice(i + 1);
    }
  });
  return {
    child,
    lines,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await once(child, "exit");
      }
    },
  };
}

// zolv-desktop started directly (no WebDriver); output collected.
export function startDesktop(args = [], env = {}) {
  const child = spawn(desktop, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
  const out = { stdout: "", stderr: "" };
  child.stdout.on("data", (d) => (out.stdout += d));
  child.stderr.on("data", (d) => (out.stderr += d));
  const exited = once(child, "exit").then(([code, signal]) => ({ code, signal }));
  return {
    child,
    out,
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      return exited;
    },
  };
}

// Debian's Python, which has the GObject bindings the stand-ins use.
export const python = "/usr/bin/python3";

// Peer B: zolv-headless with its own data folder, answers by id and events in order.
export function startPeer(dataHome) {
  mkdirSync(dataHome, { recursive: true, mode: 0o700 });
  const child = spawn(process.env.ZOLV_HEADLESS, ["--test-batching"], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, XDG_DATA_HOME: dataHome, ZOLV_LOG: "info" },
  });
  const answers = new Map();
  const events = [];
  let stderr = "";
  let next = 1;
  child.stderr.on("data", (d) => (stderr += d));
  readJsonLines(child.stdout, (msg) => {
    if ("event" in msg) events.push(msg);
    else answers.get(msg.id)?.(msg);
  });
  const peer = {
    events,
    stderr: () => stderr,
    // Holds B still (SIGSTOP) or lets it go on (SIGCONT); its connection outlives a short pause.
    pause: () => process.kill(child.pid, "SIGSTOP"),
    resume: () => process.kill(child.pid, "SIGCONT"),
    call(cmd, args = {}) {
      const id = next++;
      const answer = new Promise((resolve) => answers.set(id, resolve));
      child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      return answer;
    },
    async ok(cmd, args = {}) {
      const a = await peer.call(cmd, args);
      assert.ok("ok" in a, `${cmd}: ${JSON.stringify(a)}\n${stderr.slice(-3000)}`);
      return a.ok;
    },
    eventsNamed: (name) => events.filter((e) => e.event === name).map((e) => e.payload),
    async close() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.stdin.end();
      const exited = once(child, "exit");
      const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
      await exited;
      clearTimeout(timer);
    },
  };
  return peer;
}

// Types `text` as key presses into whatever has the focus.
export async function typeKeys(session, text) {
  const actions = [];
  for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
  await session.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

// A fresh data folder: sets the PIN 2580 and waits for the main screen.
export async function unlockFirstTime(app) {
  const prompt = () => app.execute(() => document.querySelector(".lock-prompt")?.textContent ?? null);
  await waitFor("the PIN set-up", async () => (await prompt()) === "Create a PIN to protect your messages", 30000);
  await waitFor("the PIN field focused", () => app.execute(() => document.activeElement?.classList.contains("lock-field")), 30000);
  await typeKeys(app, "2580" + ENTER);
  await waitFor("the confirmation", async () => (await prompt()) === "Confirm your PIN", 30000);
  await typeKeys(app, "2580" + ENTER);
  await waitFor("main", () => app.execute(() => document.querySelector(".screen")?.dataset.screen === "main"), 90000);
}
