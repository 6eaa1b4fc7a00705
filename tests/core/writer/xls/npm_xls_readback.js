// Prints what the npm `xlsx` package (SheetJS) reads from an XLS file
// written by tabulo, line for line in the form of xlrd_readback.py, so that
// the test holds both readers to one expectation:
//
//     datemode|0
//     sheets|Name|Name (2)
//     Name|row|kind:value|...        (rows that hold a value)
//     rows|Name|count
//
// A number cell whose format is a date format is a date, as xlrd decides.
//
//   NODE_PATH=<peer folder>/node_modules node npm_xls_readback.js FILE.xls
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

// Python's ascii() of a str.
function pyAscii(s) {
  const quote = s.includes("'") && !s.includes('"') ? '"' : "'";
  let out = quote;
  for (const ch of s) {
    const c = ch.codePointAt(0);
    if (ch === '\\' || ch === quote) out += '\\' + ch;
    else if (ch === '\n') out += '\\n';
    else if (ch === '\r') out += '\\r';
    else if (ch === '\t') out += '\\t';
    else if (c >= 0x20 && c < 0x7f) out += ch;
    else if (c < 0x100) out += '\\x' + c.toString(16).padStart(2, '0');
    else if (c < 0x10000) out += '\\u' + c.toString(16).padStart(4, '0');
    else out += '\\U' + c.toString(16).padStart(8, '0');
  }
  return out + quote;
}

// Python's repr() of a float.
function pyFloat(v) {
  return Number.isInteger(v) && Math.abs(v) < 1e16 ? v.toFixed(1) : String(v);
}

const two = (n) => String(n).padStart(2, '0');

const wb = XLSX.readFile(process.argv[2], {cellNF: true, cellDates: false});
const date1904 = !!(wb.Workbook && wb.Workbook.WBProps && wb.Workbook.WBProps.date1904);
const lines = ['datemode|' + (date1904 ? 1 : 0), 'sheets|' + wb.SheetNames.join('|')];

function show(c) {
  if (c.t === 'n' && c.z !== undefined && XLSX.SSF.is_date(c.z)) {
    if (c.v < 1) return 'date:' + pyFloat(c.v);
    const d = XLSX.SSF.parse_date_code(c.v, {date1904});
    return `date:${d.y}-${two(d.m)}-${two(d.d)}T${two(d.H)}:${two(d.M)}:${two(Math.round(d.S))}`;
  }
  if (c.t === 'n') return 'number:' + pyFloat(c.v);
  if (c.t === 's') return c.v.length >= 256 ? `text:${c.v.length}${c.v[0]}` : 'text:' + pyAscii(c.v);
  if (c.t === 'b') return 'bool:' + (c.v ? 1 : 0);
  return 'other:' + c.t;
}

const counts = [];
for (const name of wb.SheetNames) {
  const sh = wb.Sheets[name];
  if (!sh['!ref']) {
    counts.push(`rows|${name}|0`);
    continue;
  }
  const range = XLSX.utils.decode_range(sh['!ref']);
  for (let r = range.s.r; r <= range.e.r; ++r) {
    const cells = [];
    for (let c = range.s.c; c <= range.e.c; ++c) {
      const cell = sh[XLSX.utils.encode_cell({r, c})];
      if (cell && cell.t !== 'z' && cell.v !== undefined) cells.push(show(cell));
    }
    if (cells.length) lines.push(`${name}|${r}|${cells.join('|')}`);
  }
  counts.push(`rows|${name}|${range.e.r + 1}`);
}
process.stdout.write(lines.concat(counts).join('\n') + '\n');
