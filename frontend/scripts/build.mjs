// Builds the page into exactly four files: index.html, app.js (ES module), app.css and events.js
// (a module of its own, fetched with import() on first use; no code splitting), beside the
// bundled font files the style sheet names.
// Usage: node scripts/build.mjs [--out DIR]   (default: dist beside this folder)
// Prints the size of the minified files the executable embeds (goal: 400 KB in all before
// compression; the fonts come compressed already and are counted apart).
import { build } from "esbuild";
import { copyFile, mkdir, readdir, rm, stat } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outIndex = process.argv.indexOf("--out");
const out = outIndex > 0 ? path.resolve(process.argv[outIndex + 1]) : path.join(root, "dist");
const fonts = [400, 500, 600, 700].map((w) => `ibm-plex-mono-latin-${w}-normal.woff2`);
const expected = ["app.css", "app.js", "events.js", "index.html", ...fonts].sort();

// The app bundle reaches the event module only through import("./events.js"), which stays a
// request for the separate file.
const eventsStaysSeparate = {
  name: "events-separate",
  setup(b) {
    b.onResolve({ filter: /^\.\/events\.js$/ }, (args) =>
      args.kind === "dynamic-import" ? { path: "./events.js", external: true } : undefined,
    );
  },
};

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
await build({
  absWorkingDir: root,
  entryPoints: { app: "src/main.tsx", events: "src/events.ts" },
  outdir: out,
  bundle: true,
  splitting: false,
  format: "esm",
  target: ["es2022"],
  minify: true,
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  plugins: [eventsStaysSeparate],
  loader: { ".woff2": "file" },
  assetNames: "[name]",
  publicPath: "/",
  logLevel: "warning",
});
await copyFile(path.join(root, "src", "index.html"), path.join(out, "index.html"));

const made = (await readdir(out)).sort();
if (JSON.stringify(made) !== JSON.stringify(expected)) {
  console.error(`build made ${made.join(", ")}; expected ${expected.join(", ")}`);
  process.exit(1);
}

const sizes = await Promise.all(made.map(async (name) => [name, (await stat(path.join(out, name))).size]));
const minified = sizes.filter(([name]) => !name.endsWith(".woff2"));
const total = minified.reduce((sum, [, n]) => sum + n, 0);
const fontBytes = sizes.filter(([name]) => name.endsWith(".woff2")).reduce((sum, [, n]) => sum + n, 0);
console.log(
  `front-end: ${minified.map(([name, n]) => `${name} ${n}`).join(", ")}; ` +
    `minified total ${total} bytes (${(total / 1024).toFixed(1)} KiB, goal <= 400 KB); fonts ${fontBytes} bytes`,
);
