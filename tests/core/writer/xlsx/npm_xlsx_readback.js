// Reads an XLSX file with the npm `xlsx` package (SheetJS) and prints one
// line per non-empty cell, sheet|row|column|type|value (raw values: dates
// as serials), each column entry with its hidden flag (cellStyles reads
// them), one line per sheet with its state, and the 1904 flag.
//
//   NODE_PATH=<peer folder>/node_modules node npm_xlsx_readback.js FILE.xlsx
//
// Exit status 77 when the package is not installed.
'use strict';
let XLSX;
try {
  XLSX = require('xlsx');
} catch (e) {
  console.error('peer absent: xlsx');
  process.exit(77);
}
const wb = XLSX.readFile(process.argv[2], {cellDates: false, cellStyles: true});
const lines = [];
for (const name of wb.SheetNames) {
  const sh = wb.Sheets[name];
  const rows = XLSX.utils.sheet_to_json(sh, {header: 1, raw: true, blankrows: true, defval: null});
  rows.forEach((row, r) => row.forEach((v, c) => {
    if (v !== null) lines.push(`${name}|${r + 1}|${c + 1}|${typeof v}|${v}`);
  }));
  const cols = sh['!cols'] || [];
  cols.forEach((col, c) => { if (col) lines.push(`${name}|col|${c + 1}|hidden=${!!col.hidden}`); });
}
(wb.Workbook && wb.Workbook.Sheets || []).forEach((s) => lines.push(`${s.name}|state|${s.Hidden || 0}`));
lines.push(`date1904|${!!(wb.Workbook && wb.Workbook.WBProps && wb.Workbook.WBProps.date1904)}`);
process.stdout.write(lines.join('\n') + '\n');
