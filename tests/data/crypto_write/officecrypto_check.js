// node officecrypto_check.js ENCRYPTED PASSWORD_HEX PLAIN
// Decrypts ENCRYPTED with the npm officecrypto-tool and exits 0 when the
// result equals PLAIN byte for byte. The password is the hex of its UTF-8
// bytes. Run with NODE_PATH pointing at the package.
const fs = require("fs");
const officeCrypto = require("officecrypto-tool");

(async () => {
  const input = fs.readFileSync(process.argv[2]);
  const password = Buffer.from(process.argv[3], "hex").toString("utf8");
  const plain = fs.readFileSync(process.argv[4]);
  const output = await officeCrypto.decrypt(input, { password });
  process.exit(Buffer.compare(Buffer.from(output), plain) === 0 ? 0 : 1);
})().catch((e) => {
  console.error(e && e.message ? e.message : e);
  process.exit(3);
});
