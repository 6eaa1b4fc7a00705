// Writes a large XLSB for the read benchmarks with the npm `xlsx` package
// (compression on, shared strings on): ROWS rows x 10 columns of integers,
// decimals, short repeated texts, unique texts, dates and booleans.
//
//   NODE_PATH=/path/to/node_modules node --max-old-space-size=12000 \
//     bench/gen_xlsb.js OUT.xlsb [ROWS]
//
// The package's XLSB writer grows faster than linearly with the row count
// (20,000 rows take seconds, 60,000 minutes), so a million rows may take
// hours; pass a smaller ROWS where that is too long. The file is far too
// large to commit; bench/xlsb_read_bench.cpp and the
// npm reading (bench/read_xlsb_npm.js) both take its path.
"use strict";
const XLSX = require("xlsx");
const out = process.argv[2];
const rows = Number(process.argv[3] || 1000000);
if (!out) throw new Error("usage: gen_xlsb.js OUT.xlsb [ROWS]");
const words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"];
const ws = { "!ref": XLSX.utils.encode_range({ s: { r: 0, c: 0 }, e: { r: rows - 1, c: 9 } }) };
for (let r = 0; r < rows; ++r) {
  const row = r + 1;
  ws["A" + row] = { t: "n", v: r };
  ws["B" + row] = { t: "n", v: (r * 37) % 1000 + 0.25 };
  ws["C" + row] = { t: "s", v: words[r % words.length] };
  ws["D" + row] = { t: "s", v: "item-" + r };
  ws["E" + row] = { t: "n", v: 40000 + (r % 3650), z: "yyyy-mm-dd" };
  ws["F" + row] = { t: "b", v: r % 3 === 0 };
  ws["G" + row] = { t: "n", v: r * 1.5e-3 };
  ws["H" + row] = { t: "n", v: -r };
  ws["I" + row] = { t: "s", v: words[(r * 7) % words.length] + " " + (r % 100) };
  ws["J" + row] = { t: "n", v: 123456789 + r };
}
const wb = XLSX.utils.book_new();
XLSX.utils.book_append_sheet(wb, ws, "Data");
XLSX.writeFile(wb, out, { bookType: "xlsb", compression: true, bookSST: true });
console.log(`wrote ${out}: ${rows} rows x 10 columns`);
