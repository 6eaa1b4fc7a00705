// Writes a large XLSB for the read benchmarks with the npm `xlsx` package
// (compression on, shared strings on): ROWS rows x 10 columns of integers,
// decimals, short repeated texts, unique texts, dates and booleans.
//
//   NODE_PATH=/path/to/node_modules node --max-old-space-size=12000 \
//     bench/gen_xlsb.js OUT.xlsb [ROWS]
//
// A million rows take about a minute and a few GiB of heap. The file is far
// too large to commit; bench/xlsb_read_bench.cpp and the
// npm reading (bench/read_xlsb_npm.js) both take its path.
"use strict";
const XLSX = require("xlsx");
const out = process.argv[2];
const rows = Number(process.argv[3] || 1000000);
if (!out) throw new Error("usage: gen_xlsb.js OUT.xlsb [ROWS]");
const words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"];
// A dense sheet (an array of row arrays, which the package's writer takes as
// well as cell-address keys): with address keys its row writer looks up 1,024
// columns of every row by name in one object of millions of keys, which took
// the million rows out of reach. The bytes written are the same.
const ws = [];
ws["!ref"] = XLSX.utils.encode_range({ s: { r: 0, c: 0 }, e: { r: rows - 1, c: 9 } });
for (let r = 0; r < rows; ++r) {
  ws[r] = [
    { t: "n", v: r },
    { t: "n", v: (r * 37) % 1000 + 0.25 },
    { t: "s", v: words[r % words.length] },
    { t: "s", v: "item-" + r },
    { t: "n", v: 40000 + (r % 3650), z: "yyyy-mm-dd" },
    { t: "b", v: r % 3 === 0 },
    { t: "n", v: r * 1.5e-3 },
    { t: "n", v: -r },
    { t: "s", v: words[(r * 7) % words.length] + " " + (r % 100) },
    { t: "n", v: 123456789 + r },
  ];
}
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, ws, "Data");
XLSX.writeFile(wb, out, { bookType: "xlsb", compression: true, bookSST: true });
console.log(`wrote ${out}: ${rows} rows x 10 columns`);
