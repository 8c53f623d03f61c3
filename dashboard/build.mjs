// Bundles the page into one folder of static files: node build.mjs [OUT_DIR] [NODE_MODULES_DIR]
// (defaults: dist, ./node_modules). Nothing is fetched at run time but from the broker.
import { copyFileSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(here, "dist"));
const modules = resolve(process.argv[3] || join(here, "node_modules"));
// esbuild comes from the given node_modules (the build tree's), not from beside this file.
const esbuild = createRequire(join(dirname(modules), "build.cjs"))("esbuild");

// MQTT.js's browser bundle carries a Node "process" whose nextTick is a setTimeout(0). Its packet
// loop takes one tick per message, and the browser clamps chained timers to 4 ms: 16 000 retained
// messages took 38 s. A microtask keeps the order and costs nothing. The lockfile pins the text
// this looks for; the build fails if it is not there.
const microtaskTicks = {
  name: "microtask-ticks",
  setup(build) {
    build.onLoad({ filter: /mqtt[\\/]dist[\\/]mqtt\.esm\.js$/ }, async (args) => {
      const text = readFileSync(args.path, "utf8");
      const pattern = /(\w+\.length===1&&!\w+&&)setTimeout\((\w+),0\)/g;
      const patched = text.replace(pattern, "$1queueMicrotask($2)");
      if (patched === text)
        throw new Error(`${args.path}: the process polyfill's nextTick was not found`);
      return { contents: patched, loader: "js" };
    });
  },
};

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await esbuild.build({
  entryPoints: [join(here, "src", "main.js")],
  outfile: join(out, "app.js"),
  bundle: true,
  format: "iife",
  minify: process.env.ORVEX_DASHBOARD_MINIFY !== "0",
  sourcemap: false,
  target: ["chrome100", "firefox100", "safari15"],
  platform: "browser",
  nodePaths: [modules],
  logLevel: "warning",
  legalComments: "linked",
  plugins: [microtaskTicks],
});
for (const file of ["index.html", "style.css"])
  copyFileSync(join(here, file), join(out, file));
console.log(`dashboard built in ${out}`);
