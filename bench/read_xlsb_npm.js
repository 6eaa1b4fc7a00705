// The npm `xlsx` package reading every cell of an XLSB's first sheet, dense
// mode, as the peer of bench/xlsb_read_bench.cpp. Prints the best of RUNS.
//
//   NODE_PATH=/path/to/node_modules node --max-old-space-size=12000 \
//     bench/read_xlsb_npm.js FILE.xlsb [RUNS]
"use strict";
const XLSX = require("xlsx");
const file = process.argv[2];
const runs = Number(process.argv[3] || 3);
let best = Infinity;
for (let i = 0; i < runs; ++i) {
  const t0 = process.hrtime.bigint();
  const wb = XLSX.readFile(file, { dense: true });
  const ws = wb.Sheets[wb.SheetNames[0]];
  let cells = 0;
  let sum = 0;
  const data = ws["!data"] || ws;
  for (const row of data) {
    if (!row) continue;
    for (const c of row) {
      if (c && c.v !== undefined) {
        ++cells;
        sum += typeof c.v === "string" ? c.v.length : 1;
      }
    }
  }
  const t = Number(process.hrtime.bigint() - t0) / 1e9;
  best = Math.min(best, t);
  console.log(`run ${i}: ${t.toFixed(3)} s, ${cells} cells (${sum})`);
}
console.log(`FIGURE npm xlsx ${XLSX.version} best ${best.toFixed(3)} s`);
console.log(`FIGURE secs=${best}`);
