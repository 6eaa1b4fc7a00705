// Reads an XLSB file with the npm `xlsx` package (SheetJS) and prints, as
// one JSON object: the sheet names, each sheet's rows (sheet_to_json with
// header: 1, raw values, no padding), each sheet's CSV with `strip`, the
// size of the default CSV, the sheet's range as the package sets it, and the
// number of rows it gives a height, a hidden flag or a level (none when
// every row keeps the default height).
//
//   NODE_PATH=<peer folder>/node_modules node npm_xlsx_readback.js FILE.xlsb [ROWS]
//
// ROWS, when given, is passed as `sheetRows`: the package then reads that
// many rows and cuts the range's last row to them, but keeps its columns.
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
const options = {cellDates: false, cellStyles: true};
if (process.argv[3]) options.sheetRows = Number(process.argv[3]);
const wb = XLSX.readFile(process.argv[2], options);
const out = {names: wb.SheetNames, rows: {}, csv: {}, csvDefaultBytes: {}, ref: {}, fullref: {}, hidden: [], rowProps: {}};
(wb.Workbook && wb.Workbook.Sheets || []).forEach((s) => out.hidden.push(s.Hidden || 0));
for (const name of wb.SheetNames) {
  const sh = wb.Sheets[name];
  out.rows[name] = XLSX.utils.sheet_to_json(sh, {header: 1, raw: true, blankrows: true});
  out.csv[name] = XLSX.utils.sheet_to_csv(sh, {strip: true});
  out.csvDefaultBytes[name] = XLSX.utils.sheet_to_csv(sh).length;
  out.ref[name] = sh['!ref'] || '';
  out.fullref[name] = sh['!fullref'] || '';
  out.rowProps[name] = (sh['!rows'] || []).filter(Boolean).length;
}
process.stdout.write(JSON.stringify(out));
