// The viewer's side of the host's data-channel messages: InputEvent out,
// HostEvent in, and the 4-byte big-endian length frame around both on "ctrl"
// and "ptr".
//
// Encoding: unsigned LEB128 varints (zigzag for signed values), bools and
// option tags as one byte, the 8-bit modifier set as one raw byte, an
// enumeration as its variant index then its payload, strings and byte lists as
// a varint length then the bytes. 64-bit values are BigInt when decoded.

export const MAX_FRAME_PAYLOAD = 33792;

const KEY_DIRECTIONS = ['press', 'release'];
const MOUSE_KINDS = ['move', 'down', 'up', 'scroll'];
const MOUSE_BUTTONS = ['left', 'right', 'middle'];
const LAYOUTS = ['english', 'korean', 'japanese'];
const VIDEO_MODES = ['data_saver', 'auto_speed', 'auto_quality', 'high_quality'];
const AUDIO_PREFERENCES = ['auto', 'lossless', 'data_saver'];
const INPUT_TYPES = ['key', 'ime', 'mouse', 'session_end', 'clipboard', 'viewport', 'ping',
  'viewer_draws_cursor', 'insert_text', 'preferences'];
const IME_COMMANDS = ['toggle', 'switch_to', 'cycle'];

class Writer {
  constructor() { this.bytes = []; }
  byte(value) { this.bytes.push(value & 0xff); }
  varint(value) {
    let v = BigInt(value);
    if (v < 0n) throw new RangeError('negative varint');
    while (v >= 0x80n) {
      this.bytes.push(Number(v & 0x7fn) | 0x80);
      v >>= 7n;
    }
    this.bytes.push(Number(v));
  }
  zigzag(value) {
    const v = value | 0;
    this.varint(((v << 1) ^ (v >> 31)) >>> 0);
  }
  text(value) {
    const utf8 = new TextEncoder().encode(value);
    this.varint(utf8.length);
    for (const b of utf8) this.bytes.push(b);
  }
  enumeration(names, name) {
    const index = names.indexOf(name);
    if (index < 0) throw new RangeError(`unknown value ${name}`);
    this.varint(index);
  }
}

export class DecodeError extends Error {}

class Reader {
  constructor(bytes) { this.bytes = bytes; this.pos = 0; }
  byte() {
    if (this.pos >= this.bytes.length) throw new DecodeError('unexpected end of input');
    return this.bytes[this.pos++];
  }
  // At most `maxBytes`; the last allowed byte carries no bits past the type's width.
  varint(maxBytes, lastByteMax) {
    let value = 0n;
    for (let i = 0; i < maxBytes; i++) {
      const b = this.byte();
      if (i === maxBytes - 1) {
        if (b > lastByteMax) throw new DecodeError('malformed varint');
        return value | (BigInt(b) << BigInt(7 * i));
      }
      value |= BigInt(b & 0x7f) << BigInt(7 * i);
      if ((b & 0x80) === 0) return value;
    }
    throw new DecodeError('malformed varint');
  }
  u16() { return Number(this.varint(3, 0x03)); }
  u32() { return Number(this.varint(5, 0x0f)); }
  u64() { return this.varint(10, 0x01); }
  boolean() {
    const b = this.byte();
    if (b > 1) throw new DecodeError('invalid bool byte');
    return b === 1;
  }
  lengthPrefixed() {
    const length = this.u64();
    if (length > BigInt(this.bytes.length - this.pos)) throw new DecodeError('unexpected end of input');
    const out = this.bytes.subarray(this.pos, this.pos + Number(length));
    this.pos += out.length;
    return out;
  }
  text() {
    try {
      return new TextDecoder('utf-8', {fatal: true}).decode(this.lengthPrefixed());
    } catch (e) {
      if (e instanceof DecodeError) throw e;
      throw new DecodeError('text is not valid UTF-8');
    }
  }
  enumeration(names) {
    const index = this.u32();
    if (index >= names.length) throw new DecodeError('unknown variant index');
    return names[index];
  }
}

// An InputEvent as a plain object, for example
//   {type: 'key', scanCode: 0x1e, direction: 'press', modifiers: 0, timestampUs: 0}
//   {type: 'mouse', kind: 'move', x: 32768, y: 0, button: 'left', deltaX: 0, deltaY: 0, timestampUs: 0}
//   {type: 'insert_text', text: '안녕'}   {type: 'clipboard', text: 'x'}   {type: 'ping', timestamp: 1}
export function encodeInputEvent(event) {
  const w = new Writer();
  w.enumeration(INPUT_TYPES, event.type);
  switch (event.type) {
    case 'key':
      w.varint(event.scanCode);
      w.enumeration(KEY_DIRECTIONS, event.direction);
      w.byte(event.modifiers);
      w.varint(event.timestampUs);
      break;
    case 'ime':
      w.enumeration(IME_COMMANDS, event.command);
      if (event.command === 'switch_to') w.enumeration(LAYOUTS, event.layout);
      break;
    case 'mouse':
      w.enumeration(MOUSE_KINDS, event.kind);
      w.varint(event.x);
      w.varint(event.y);
      w.enumeration(MOUSE_BUTTONS, event.button);
      w.zigzag(event.deltaX);
      w.zigzag(event.deltaY);
      w.varint(event.timestampUs);
      break;
    case 'clipboard':
    case 'insert_text':
      w.text(event.text);
      break;
    case 'viewport':
      w.varint(event.width);
      w.varint(event.height);
      w.varint(event.scalePercent);
      break;
    case 'ping':
      w.varint(event.timestamp);
      break;
    case 'preferences':
      w.enumeration(VIDEO_MODES, event.videoMode);
      w.enumeration(AUDIO_PREFERENCES, event.audioPreference);
      break;
    default:  // session_end, viewer_draws_cursor: no payload
      break;
  }
  return new Uint8Array(w.bytes);
}

// One HostEvent from the front of `bytes`; trailing bytes are left unread.
export function decodeHostEvent(bytes) {
  const r = new Reader(bytes);
  switch (r.enumeration(['ime_state', 'clipboard', 'pong', 'cursor_shape', 'cursor_position'])) {
    case 'ime_state':
      return {type: 'ime_state', layout: r.enumeration(LAYOUTS), timestampUs: r.u64()};
    case 'clipboard':
      return {type: 'clipboard', text: r.text()};
    case 'pong':
      return {type: 'pong', timestamp: r.u64()};
    case 'cursor_shape': {
      const hash = r.u64();
      const present = r.byte();
      if (present > 1) throw new DecodeError('invalid option byte');
      const png = present ? r.lengthPrefixed().slice() : null;
      return {type: 'cursor_shape', hash, png, width: r.u16(), height: r.u16(), hotX: r.u16(), hotY: r.u16()};
    }
    default:
      return {type: 'cursor_position', x: r.u16(), y: r.u16(), visible: r.boolean()};
  }
}

export function frame(payload) {
  if (payload.length > MAX_FRAME_PAYLOAD) throw new RangeError('frame too large');
  const out = new Uint8Array(4 + payload.length);
  new DataView(out.buffer).setUint32(0, payload.length);
  out.set(payload, 4);
  return out;
}

// The payloads of the whole frames in one data-channel message.
export function unframe(message) {
  const bytes = message instanceof Uint8Array ? message : new Uint8Array(message);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = [];
  let pos = 0;
  while (bytes.length - pos >= 4) {
    const length = view.getUint32(pos);
    if (length > MAX_FRAME_PAYLOAD || bytes.length - pos - 4 < length) break;
    out.push(bytes.subarray(pos + 4, pos + 4 + length));
    pos += 4 + length;
  }
  return out;
}
