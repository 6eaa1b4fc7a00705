// Reads an XLSB file with the npm `xlsx` package (SheetJS) and prints, as
// one JSON object: the sheet names, each sheet's rows (sheet_to_json with
// header: 1, raw values, no padding), each sheet's CSV with `strip`, the
// size of the default CSV, and the sheet's range as the package sets it.
//
//   NODE_PATH=<peer folder>/node_modules node npm_xlsx_readback.js FILE.xlsb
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
const wb = XLSX.readFile(process.argv[2], {cellDates: false});
const out = {names: wb.SheetNames, rows: {}, csv: {}, csvDefaultBytes: {}, ref: {}, hidden: []};
(wb.Workbook && wb.Workbook.Sheets || []).forEach((s) => out.hidden.push(s.Hidden || 0));
for (const name of wb.SheetNames) {
  const sh = wb.Sheets[name];
  out.rows[name] = XLSX.utils.sheet_to_json(sh, {header: 1, raw: true, blankrows: true});
  out.csv[name] = XLSX.utils.sheet_to_csv(sh, {strip: true});
  out.csvDefaultBytes[name] = XLSX.utils.sheet_to_csv(sh).length;
  out.ref[name] = sh['!ref'] || '';
}
process.stdout.write(JSON.stringify(out));
