// DuckDB (the prebuilt library of the npm package @duckdb/node-bindings)
// over read_csv, as a peer for the typed-parse and aggregation benchmarks.
// Only the query is timed; opening the database is not.
//
// Usage: node duckdb_csv.js FILE.csv THREADS MODE
//   qty    SELECT count(*), sum(qty)                  (one column converted)
//   all    an aggregate over each of the ten columns   (every column converted)
//   table  CREATE TABLE AS SELECT * (every column converted and kept in memory)
// Prints "FIGURE secs=... GBps=...". NODE_PATH must reach @duckdb/node-bindings.
const duckdb = require('@duckdb/node-bindings');
const fs = require('fs');

(async () => {
  const [file, threads, mode = 'qty'] = process.argv.slice(2);
  const config = duckdb.create_config();
  duckdb.set_config(config, 'threads', String(threads));
  const db = await duckdb.open(':memory:', config);
  const con = await duckdb.connect(db);
  const src = `read_csv('${file.replace(/'/g, "''")}', header=true)`;
  const queries = {
    qty: `SELECT count(*), sum(qty) FROM ${src}`,
    all: `SELECT count(*), sum(qty), sum(id), sum(price), sum(ratio), max(code), max(name),
            max(note), max(date), max(ts), sum(flag::int) FROM ${src}`,
    table: `CREATE TABLE t AS SELECT * FROM ${src}`,
  };
  if (!(mode in queries)) throw new Error(`unknown mode ${mode}`);
  const t0 = process.hrtime.bigint();
  const result = await duckdb.query(con, queries[mode]);
  let chunks = 0;
  for (let c; (c = await duckdb.fetch_chunk(result)) !== null && duckdb.data_chunk_get_size(c) > 0;) {
    ++chunks;
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  if (mode === 'table') {
    const r = await duckdb.query(con, 'SELECT count(*)::DOUBLE FROM t');
    const c = await duckdb.fetch_chunk(r);
    const v = duckdb.vector_get_data(duckdb.data_chunk_get_vector(c, 0), 8);
    console.log(`duckdb rows=${new DataView(v.buffer, v.byteOffset, 8).getFloat64(0, true)}`);
  } else {
    console.log(`duckdb chunks=${chunks}`);
  }
  const size = fs.statSync(file).size;
  console.log(`FIGURE secs=${secs.toFixed(3)} GBps=${(size / secs / 1e9).toFixed(4)}`);
  duckdb.disconnect_sync(con);
  duckdb.close_sync(db);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
