// Reads XLSX outputs back with the npm `xlsx` package (SheetJS) and compares
// them with what was written. Same manifest as read_back.py (format "xlsx"
// only; other cases are skipped).
//
//   NODE_PATH=<peer folder>/node_modules node read_back_xlsx.js MANIFEST.json
//
// Exit status: 0 all equal, 1 some differ, 77 the package is not installed.
'use strict';
const fs = require('fs');
let XLSX;
try {
  XLSX = require('xlsx');
} catch (e) {
  console.error('peer absent: xlsx');
  process.exit(77);
}
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let failed = 0;
for (const c of cases) {
  if (c.format !== 'xlsx') continue;
  const wb = XLSX.readFile(c.path, {cellDates: false});
  const got = {};
  for (const name of wb.SheetNames) {
    const rows = XLSX.utils.sheet_to_json(wb.Sheets[name], {header: 1, defval: null, raw: true});
    got[name] = rows;
  }
  if (JSON.stringify(got) !== JSON.stringify(c.expected)) {
    failed++;
    console.error(`${c.path} differs:\n  expected ${JSON.stringify(c.expected)}\n  got      ${JSON.stringify(got)}`);
  }
}
process.exit(failed ? 1 : 0);
