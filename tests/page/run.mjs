// Runs the page tests: node tests/page/run.mjs BUILD_DIR [NAME.test.mjs ...]
//
// Each *.test.mjs beside this file is loaded into this process and reports
// through node:test; a failed test sets a non-zero exit status.

import { readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const [buildDir, ...chosen] = process.argv.slice(2);
if (!buildDir) {
  console.error("usage: node tests/page/run.mjs BUILD_DIR [NAME.test.mjs ...]");
  process.exit(2);
}
process.env.CORVANEL_BUILD_DIR = resolve(buildDir);

const here = dirname(fileURLToPath(import.meta.url));
const files = chosen.length > 0
    ? chosen
    : readdirSync(here).filter((name) => name.endsWith(".test.mjs")).sort();
for (const name of files) {
  await import(pathToFileURL(join(here, name)).href);
}
