// The real-window rig: WebKitWebDriver starts zolv-desktop --automation in this session (Xvfb,
// session bus and keyring set up by run_in_session.sh), and a small W3C WebDriver client talks
// to it over fetch on loopback.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";

export const desktop = process.env.ZOLV_DESKTOP;
export const work = process.env.ZOLV_TEST_WORK;
export const dataDir = `${process.env.XDG_DATA_HOME}/org.zolv.desktop`;
let nextPort = 4444;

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

class WebDriverError extends Error {}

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
    if (!res.ok) throw new WebDriverError(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  // Runs `fn` (a function's source) in the page; `args` go as arguments.
  execute(fn, ...args) {
    return this.cmd("POST", "/execute/sync", { script: `return (${fn}).apply(null, arguments)`, args });
  }

  // `fn` gets the arguments and a last `done` callback.
  executeAsync(fn, ...args) {
    return this.cmd("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1]; Promise.resolve((${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1))).then(done, (e) => done({ thrown: String(e) }));`,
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
      (c, a) =>
        window.webkit.messageHandlers.zolv
          .postMessage(JSON.stringify({ id: 1, cmd: c, args: a }))
          .then((reply) => JSON.parse(reply)),
      cmd,
      args,
    );
  }

  // The first element matching `css` once there is one (and it is shown); a WebDriver reference.
  async find(css, timeoutMs = 30000) {
    const ref = await waitFor(`element ${css}`, async () => {
      const found = await this.cmd("POST", "/elements", { using: "css selector", value: css });
      return found.length > 0 ? found[0] : null;
    }, timeoutMs);
    await waitFor(`${css} shown`, async () => (await this.cmd("GET", `/element/${elementId(ref)}/displayed`)) === true, timeoutMs);
    return ref;
  }

  // Clicks as a pointer would (WebDriver's element click, at the element's centre).
  async click(css) {
    const ref = await this.find(css);
    await this.cmd("POST", `/element/${elementId(ref)}/click`, {});
  }

  // Types `text` into the element as keys.
  async typeInto(css, text) {
    const ref = await this.find(css);
    await this.cmd("POST", `/element/${elementId(ref)}/value`, { text });
  }

  async close() {
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: "DELETE" });
    } catch {}
    await this.driver.stop();
  }
}

// Starts WebKitWebDriver and a session with zolv-desktop --automation; waits for the page.
export async function startApp({ extraArgs = [], env = {} } = {}) {
  if (!desktop || !existsSync(desktop)) throw new Error("ZOLV_DESKTOP must name the zolv-desktop binary");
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
        alwaysMatch: { "webkitgtk:browserOptions": { binary: desktop, args: ["--automation", ...extraArgs] } },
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

// The id of the top-level window titled "ZOLV" (mapped or not), once it exists.
export async function zolvWindow() {
  return waitFor("the ZOLV window", async () => {
    const r = await run("xdotool", ["search", "--name", "^ZOLV$"]);
    for (const id of r.stdout.split("\n").filter(Boolean)) {
      const info = await run("xwininfo", ["-id", id]);
      if (/Width: 1200/.test(info.stdout) || /Map State: IsUnMapped/.test(info.stdout)) return id;
    }
    return null;
  });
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
