// pixelmatch on the same pair: node visual_diff_bench.mjs BASE CURRENT DIFF prints the count of
// mismatched pixels at threshold 0 (it skips pixels it takes for anti-aliasing, by design).
import fs from "node:fs";
import { PNG } from "pngjs";
import pixelmatch from "pixelmatch";

const [base, current, out] = process.argv.slice(2);
const a = PNG.sync.read(fs.readFileSync(base));
const b = PNG.sync.read(fs.readFileSync(current));
const diff = new PNG({ width: a.width, height: a.height });
const changed = pixelmatch(a.data, b.data, diff.data, a.width, a.height, { threshold: 0 });
fs.writeFileSync(out, PNG.sync.write(diff));
console.log(changed);
