// The npm `xlsx` package writing ROWS x 10 cells of the writing benchmarks'
// value mix (bench/write_mix.h) with a header row, as the peer of
// bench/xlsb_write_bench.cpp ("xlsb", to OUT) and bench/xls_write_bench.cpp
// ("biff8", to memory when OUT is "-"). Times building the sheet and
// writing it; prints the best of RUNS as a FIGURE line.
//
//   NODE_PATH=/path/to/node_modules node bench/write_npm_xlsx.js ROWS BOOKTYPE OUT [RUNS]
"use strict";
let XLSX;
try {
  XLSX = require("xlsx");
} catch (e) {
  console.error("peer absent: xlsx");
  process.exit(77);
}
const rows = Number(process.argv[2] || 25000);
const bookType = process.argv[3] || "xlsb";
const out = process.argv[4] || "-";
const runs = Number(process.argv[5] || 3);
const regions = ["north", "south", "east", "west", "centre"];

// write_lxw.c's xorshift64, in BigInt.
function mixRandom() {
  let s = 88172645463325252n;
  const mask = (1n << 64n) - 1n;
  return () => {
    s ^= (s << 13n) & mask;
    s ^= s >> 7n;
    s ^= (s << 17n) & mask;
    return Number(s >> 11n) / 9007199254740992.0;
  };
}

let best = Infinity;
let bytes = 0;
for (let i = 0; i < runs; ++i) {
  const next = mixRandom();
  const t0 = process.hrtime.bigint();
  const aoa = [["id", "price", "cat", "name", "date", "flag", "big", "ratio", "region", "delta"]];
  for (let r = 1; r <= rows; ++r) {
    const x = next();
    aoa.push([
      r,
      Math.trunc(x * 100000) / 100,
      "category " + (r % 50),
      "item-" + r + "-" + Math.trunc(x * 1e6),
      { t: "n", v: 43831 + (r % 3000), z: "yyyy-mm-dd" },
      x < 0.5,
      Math.trunc((x - 0.5) * 2e9),
      x,
      regions[r % 5],
      Math.trunc((0.5 - x) * 1e9) / 1e4,
    ]);
  }
  const wb = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(aoa), "data");
  if (out === "-") {
    bytes = XLSX.write(wb, { type: "buffer", bookType }).length;
  } else {
    XLSX.writeFile(wb, out, { bookType });
    bytes = require("fs").statSync(out).size;
  }
  const t = Number(process.hrtime.bigint() - t0) / 1e9;
  best = Math.min(best, t);
}
console.log(`FIGURE secs=${best.toFixed(4)} rows_per_s=${Math.round(rows / best)} bytes=${bytes}`);
