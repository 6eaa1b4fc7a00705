// The npm `officecrypto-tool` package as a peer of the encryption benchmarks
// (Agile: AES-256-CBC, SHA-512, spin count 100,000). Times the call alone,
// after the input is read and before the output is written.
// Usage: node officecrypto_peer.js {encrypt|decrypt} IN OUT PASSWORD
// The package is found through NODE_PATH.
const fs = require('fs');
const oc = require('officecrypto-tool');
(async () => {
  const [mode, inp, out, pw] = process.argv.slice(2);
  if (mode !== 'encrypt' && mode !== 'decrypt') throw new Error(`unknown mode ${mode}`);
  const data = fs.readFileSync(inp);
  const t0 = process.hrtime.bigint();
  const res = mode === 'encrypt' ? await oc.encrypt(data, { password: pw })
                                 : await oc.decrypt(data, { password: pw });
  const t = Number(process.hrtime.bigint() - t0) / 1e9;
  if (out !== '-') fs.writeFileSync(out, res);
  console.log(`${mode}ed ${res.length} bytes`);
  console.log(`FIGURE secs=${t.toFixed(4)} MBps=${(data.length / t / 1e6).toFixed(1)}`);
})().catch(e => { console.error(e); process.exit(1); });
