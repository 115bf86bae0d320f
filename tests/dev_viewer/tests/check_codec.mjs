// Checks the page's codec against vectors the C++ codec wrote:
//   node check_codec.mjs VECTORS.json
// Each input event must encode (and frame) to the C++ bytes, each host frame
// must decode to the given event, each malformed host payload must be refused.
// Prints one line per mismatch and exits 1 when there was any.
import {readFileSync} from 'node:fs';
import {decodeHostEvent, DecodeError, encodeInputEvent, frame, unframe} from '../web/codec.js';

const WIDE = new Set(['timestampUs', 'timestamp', 'hash']);  // 64-bit: strings in the vectors
const vectors = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const widen = (event) => Object.fromEntries(Object.entries(event).map(([k, v]) => [k, WIDE.has(k) ? BigInt(v) : v]));
const plain = (event) => JSON.stringify(event, (k, v) =>
  typeof v === 'bigint' ? v.toString() : v instanceof Uint8Array ? hex(v) : v);
let failures = 0;
const fail = (text) => { failures++; console.log(text); };

for (const {event, frame: expected} of vectors.input) {
  let got;
  try {
    got = hex(frame(encodeInputEvent(widen(event))));
  } catch (e) {
    got = `error ${e.message}`;
  }
  if (got !== expected) fail(`input ${JSON.stringify(event)}: ${got} != ${expected}`);
}
for (const {frame: bytes, event} of vectors.host) {
  const payloads = unframe(unhex(bytes));
  let got;
  try {
    got = payloads.length === 1 ? plain(decodeHostEvent(payloads[0])) : `${payloads.length} frames`;
  } catch (e) {
    got = `error ${e.message}`;
  }
  if (got !== JSON.stringify(event)) fail(`host ${bytes}: ${got} != ${JSON.stringify(event)}`);
}
for (const {payload, error} of vectors.malformed) {
  try {
    fail(`malformed ${payload}: decoded as ${plain(decodeHostEvent(unhex(payload)))}`);
  } catch (e) {
    if (!(e instanceof DecodeError) || e.message !== error) fail(`malformed ${payload}: ${e.message} != ${error}`);
  }
}
console.log(`${vectors.input.length + vectors.host.length + vectors.malformed.length} vectors, ${failures} mismatches`);
process.exit(failures ? 1 : 0);
