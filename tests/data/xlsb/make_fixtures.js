// Writes the XLSB reading fixtures with the npm `xlsx` package and prints
// that package's own reading of each file as JSON (the golden cells).
// Driven by make_fixtures.py; run with NODE_PATH pointing at a folder where
// `npm install xlsx` was run (outside the repository).
//
//   node make_fixtures.js write <out_dir>     writes the .xlsb files
//   node make_fixtures.js read <file.xlsb>    prints the golden JSON
"use strict";
const XLSX = require("xlsx");
const path = require("path");

function dataSheet() {
  const ws = XLSX.utils.aoa_to_sheet([
    ["name", "count", "price", "when", "flag"],
    ["alpha", 1, 2.5, new Date(Date.UTC(2024, 2, 1, 12, 0, 0)), true],
    ["日本語テキスト", -7, 1e-5, new Date(Date.UTC(1999, 11, 31)), false],
    ["emoji \u{1F600} & <tags>", 123456789012345, 0.1 + 0.2, 0.35, 536870911],
    ["", -0.01, 1e17, -536870912, 1234.5678],
  ], { cellDates: true });
  ws["D4"].z = "0.00";
  ws["F2"] = { t: "e", v: 0x2A };
  ws["F3"] = { t: "e", v: 0x07 };
  ws["B7"] = { t: "n", v: 45000.75, z: "yyyy-mm-dd hh:mm" };
  ws["C7"] = { t: "n", v: 0.5626736111111111, z: "[h]:mm:ss" };
  ws["E7"] = { t: "s", v: "after a gap" };
  ws["!ref"] = "A1:F7";
  return ws;
}

function write(outDir) {
  for (const [name, sst] of [["npm_inline.xlsb", false], ["npm_sst.xlsb", true]]) {
    const wb = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(wb, dataSheet(), "Data");
    XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([["hidden text", 42]]), "Hidden");
    XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet([["deep", true]]), "Very Hidden 秘密");
    wb.Workbook = { Sheets: [{ Hidden: 0 }, { Hidden: 1 }, { Hidden: 2 }] };
    XLSX.writeFile(wb, path.join(outDir, name), { bookType: "xlsb", compression: true, bookSST: sst });
  }
}

function kindOf(cell) {
  switch (cell.t) {
    case "s": return 1;
    case "n": return cell.z && XLSX.SSF.is_date(cell.z) ? 3 : 2;
    case "b": return 4;
    case "e": return 6;
    default: return 0;
  }
}

function read(file) {
  const wb = XLSX.readFile(file, { cellNF: true, cellDates: false });
  const props = (wb.Workbook && wb.Workbook.WBProps) || {};
  const out = { date1904: !!props.date1904, sheets: [] };
  wb.SheetNames.forEach((name, i) => {
    const hidden = (wb.Workbook.Sheets[i] || {}).Hidden || 0;
    const ws = wb.Sheets[name];
    const range = XLSX.utils.decode_range(ws["!ref"]);
    const rows = [];
    for (let r = range.s.r; r <= range.e.r; ++r) {
      const cells = [];
      for (let c = range.s.c; c <= range.e.c; ++c) {
        const cell = ws[XLSX.utils.encode_cell({ r, c })];
        if (!cell || cell.t === "z") continue;
        const value = cell.t === "e" ? cell.w : cell.v;
        cells.push([c, kindOf(cell), value]);
      }
      if (cells.length > 0) rows.push(cells);
    }
    out.sheets.push({ name, visibility: ["visible", "hidden", "veryHidden"][hidden], rows });
  });
  process.stdout.write(JSON.stringify(out));
}

if (process.argv[2] === "write") write(process.argv[3]);
else if (process.argv[2] === "read") read(process.argv[3]);
else throw new Error("usage: make_fixtures.js write <dir> | read <file>");
