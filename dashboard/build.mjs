// Bundles the page into one folder of static files: node build.mjs [OUT_DIR] [NODE_MODULES_DIR]
// (defaults: dist, ./node_modules). Nothing is fetched at run time but from the broker.
import * as esbuild from "esbuild";
import { copyFileSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(here, "dist"));
const modules = resolve(process.argv[3] || join(here, "node_modules"));

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await esbuild.build({
  entryPoints: [join(here, "src", "main.js")],
  outfile: join(out, "app.js"),
  bundle: true,
  format: "iife",
  minify: true,
  sourcemap: false,
  target: ["chrome100", "firefox100", "safari15"],
  platform: "browser",
  nodePaths: [modules],
  logLevel: "warning",
  legalComments: "linked",
});
for (const file of ["index.html", "style.css"])
  copyFileSync(join(here, file), join(out, file));
console.log(`dashboard built in ${out}`);
