// The development viewer: signs in to the development coordinator, asks one
// of the account's hosts for a session, answers the host's WebRTC offer, shows
// its video and sends keys, mouse, text and clipboard on "ctrl" and "ptr".
// window.viewer exposes the same steps to scripted runs.
import {decodeHostEvent, encodeInputEvent, frame, unframe} from './codec.js';

const $ = (id) => document.getElementById(id);

// KeyboardEvent.code → PC set-1 scan code (extended keys as 0xE0xx).
const SCAN_CODES = {
  Escape: 0x01, Digit1: 0x02, Digit2: 0x03, Digit3: 0x04, Digit4: 0x05, Digit5: 0x06, Digit6: 0x07,
  Digit7: 0x08, Digit8: 0x09, Digit9: 0x0a, Digit0: 0x0b, Minus: 0x0c, Equal: 0x0d, Backspace: 0x0e,
  Tab: 0x0f, KeyQ: 0x10, KeyW: 0x11, KeyE: 0x12, KeyR: 0x13, KeyT: 0x14, KeyY: 0x15, KeyU: 0x16,
  KeyI: 0x17, KeyO: 0x18, KeyP: 0x19, BracketLeft: 0x1a, BracketRight: 0x1b, Enter: 0x1c,
  ControlLeft: 0x1d, KeyA: 0x1e, KeyS: 0x1f, KeyD: 0x20, KeyF: 0x21, KeyG: 0x22, KeyH: 0x23,
  KeyJ: 0x24, KeyK: 0x25, KeyL: 0x26, Semicolon: 0x27, Quote: 0x28, Backquote: 0x29,
  ShiftLeft: 0x2a, Backslash: 0x2b, KeyZ: 0x2c, KeyX: 0x2d, KeyC: 0x2e, KeyV: 0x2f, KeyB: 0x30,
  KeyN: 0x31, KeyM: 0x32, Comma: 0x33, Period: 0x34, Slash: 0x35, ShiftRight: 0x36, AltLeft: 0x38,
  Space: 0x39, CapsLock: 0x3a, F1: 0x3b, F2: 0x3c, F3: 0x3d, F4: 0x3e, F5: 0x3f, F6: 0x40, F7: 0x41,
  F8: 0x42, F9: 0x43, F10: 0x44, F11: 0x57, F12: 0x58,
  Home: 0xe047, ArrowUp: 0xe048, PageUp: 0xe049, ArrowLeft: 0xe04b, ArrowRight: 0xe04d, End: 0xe04f,
  ArrowDown: 0xe050, PageDown: 0xe051, Delete: 0xe053, MetaLeft: 0xe05b, MetaRight: 0xe05c,
  ControlRight: 0xe01d, AltRight: 0xe038,
};
const MOUSE_BUTTONS = ['left', 'middle', 'right'];  // by MouseEvent.button

const state = {
  token: null, deviceId: null, host: null, requestId: null, signal: null, pc: null,
  channels: {}, status: 'signed out', hostClipboard: '', layout: null, rttMs: null, pingTimer: null,
};

function log(text) {
  const line = `${new Date().toISOString().slice(11, 19)} ${text}`;
  $('log').textContent = `${line}\n${$('log').textContent}`.slice(0, 4000);
}

function setStatus(status) {
  state.status = status;
  $('status').textContent = status;
}

async function api(method, path, body) {
  const headers = {'Content-Type': 'application/json'};
  if (state.token) headers.Authorization = `Bearer ${state.token}`;
  const response = await fetch(path, {method, headers, body: body ? JSON.stringify(body) : undefined});
  const text = await response.text();
  const json = text ? JSON.parse(text) : {};
  if (!response.ok) throw new Error(json.error || `${method} ${path}: ${response.status}`);
  return json;
}

// ---- account ----

async function signIn(email) {
  const answer = await api('POST', '/viewer/sign-in', {email});
  state.token = answer.access_token;
  state.deviceId = answer.device_id;
  $('signin').classList.add('hidden');
  $('account').classList.remove('hidden');
  setStatus(`signed in as ${answer.email}`);
  await openSignal();
  await refreshHosts();
  return answer;
}

async function confirmPair(code) {
  await api('POST', '/viewer/pair/confirm', {code: code.trim()});
  log(`pair code ${code.trim()} confirmed`);
}

async function hosts() {
  return (await api('GET', '/viewer/hosts')).hosts;
}

async function refreshHosts() {
  const list = $('hosts');
  list.replaceChildren();
  for (const host of await hosts()) {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.textContent = 'Connect';
    button.disabled = !host.online;
    button.onclick = () => connect(host.id).catch((e) => log(String(e.message || e)));
    item.append(`${host.display_name} (${host.online ? 'online' : 'offline'}) `, button);
    list.append(item);
  }
}

// ---- signalling: the coordinator relays offer, answer and candidates ----

function openSignal() {
  return new Promise((resolve, reject) => {
    const url = `${location.origin.replace(/^http/, 'ws')}/signal?token=${encodeURIComponent(state.token)}`;
    const ws = new WebSocket(url);
    ws.onopen = () => ws.send(JSON.stringify({type: 'register', device_id: state.deviceId}));
    ws.onmessage = (m) => {
      const message = JSON.parse(m.data);
      if (message.type === 'registered') {
        state.signal = ws;
        resolve();
      } else if (message.type === 'error') {
        log(`coordinator: ${message.message}`);
      } else if (message.from_device_id && message.message) {
        onEnvelope(message.from_device_id, message.message).catch((e) => log(`signalling: ${e}`));
      }
    };
    ws.onerror = () => reject(new Error('signalling connection failed'));
    ws.onclose = () => { if (state.signal === ws) state.signal = null; };
  });
}

function relay(payload) {
  state.signal.send(JSON.stringify({type: 'relay', to_device_id: state.host, payload}));
}

async function onEnvelope(from, message) {
  if (message.type === 'session_answer') {
    if (message.request_id !== state.requestId) return;
    setStatus(message.approved ? 'approved — waiting for video' : 'the host denied the session');
    return;
  }
  if (from !== state.host) return;
  if (message.type === 'offer') {
    await answerOffer(message.sdp);
  } else if (message.type === 'ice' && state.pc) {
    const candidate = message.candidate.replace(/^a=/, '');
    await state.pc.addIceCandidate({candidate, sdpMid: message.sdp_mid, sdpMLineIndex: message.sdp_mline_index});
  }
}

async function connect(hostId) {
  closePeer();
  state.host = hostId;
  const answer = await api('POST', '/viewer/sessions', {host_device_id: hostId});
  state.requestId = answer.request_id;
  setStatus('waiting for the host to approve');
  return answer;
}

// ---- the peer connection (the host makes the offer) ----

async function answerOffer(sdp) {
  closePeer();
  const pc = new RTCPeerConnection({iceServers: []});
  state.pc = pc;
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) {
      relay({type: 'ice', candidate: e.candidate.candidate, sdp_mid: e.candidate.sdpMid,
             sdp_mline_index: e.candidate.sdpMLineIndex});
    }
  };
  pc.onconnectionstatechange = () => {
    log(`connection ${pc.connectionState}`);
    if (pc.connectionState === 'connected') setStatus('connected');
    if (pc.connectionState === 'failed' || pc.connectionState === 'closed') setStatus(`connection ${pc.connectionState}`);
  };
  pc.ontrack = (e) => {
    $('video').srcObject = new MediaStream([e.track]);
    $('video').play().catch(() => {});
  };
  pc.ondatachannel = (e) => attachChannel(e.channel);
  await pc.setRemoteDescription({type: 'offer', sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  relay({type: 'answer', sdp: pc.localDescription.sdp});
  $('session').classList.remove('hidden');
  $('screen').classList.remove('hidden');
}

function attachChannel(channel) {
  channel.binaryType = 'arraybuffer';
  state.channels[channel.label] = channel;
  log(`channel ${channel.label} open`);
  if (channel.label === 'audio') return;  // the page plays no sound
  channel.onmessage = (m) => {
    for (const payload of unframe(m.data)) {
      try {
        onHostEvent(decodeHostEvent(payload));
      } catch (e) {
        log(`undecodable ${channel.label} message: ${e.message}`);
      }
    }
  };
  if (channel.label === 'ctrl') {
    const ping = () => send({type: 'ping', timestamp: BigInt(Math.round(performance.now() * 1000))});
    channel.onopen = ping;
    if (channel.readyState === 'open') ping();
    clearInterval(state.pingTimer);
    state.pingTimer = setInterval(ping, 2000);
  }
}

function onHostEvent(event) {
  switch (event.type) {
    case 'clipboard':
      state.hostClipboard = event.text;
      $('host-clipboard').textContent = event.text;
      break;
    case 'pong':
      state.rttMs = performance.now() - Number(event.timestamp) / 1000;
      $('rtt').textContent = `${state.rttMs.toFixed(1)} ms`;
      break;
    case 'ime_state':
      state.layout = event.layout;
      $('layout').textContent = event.layout;
      break;
    default:  // the cursor is drawn into the video
      break;
  }
}

function closePeer() {
  clearInterval(state.pingTimer);
  if (state.pc) state.pc.close();
  state.pc = null;
  state.channels = {};
}

// ---- input ----

function send(event, label = 'ctrl') {
  const channel = state.channels[label];
  if (!channel || channel.readyState !== 'open') return false;
  channel.send(frame(encodeInputEvent(event)));
  return true;
}

function modifiers(e) {
  return (e.shiftKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
}

function timestampUs() {
  return BigInt(Math.round(performance.now() * 1000));
}

function sendKey(code, direction, mods = 0) {
  const scanCode = SCAN_CODES[code];
  if (scanCode === undefined) return false;
  return send({type: 'key', scanCode, direction, modifiers: mods, timestampUs: timestampUs()});
}

// The pointer's place over the picture itself (object-fit leaves bars around it).
function normalised(e) {
  const video = $('video');
  const rect = video.getBoundingClientRect();
  const width = video.videoWidth || rect.width;
  const height = video.videoHeight || rect.height;
  const scale = Math.min(rect.width / width, rect.height / height);
  const left = rect.left + (rect.width - width * scale) / 2;
  const top = rect.top + (rect.height - height * scale) / 2;
  const fx = Math.min(Math.max((e.clientX - left) / (width * scale), 0), 1);
  const fy = Math.min(Math.max((e.clientY - top) / (height * scale), 0), 1);
  return {x: Math.round(fx * 65535), y: Math.round(fy * 65535)};
}

function sendMouse(kind, point, button = 'left', deltaX = 0, deltaY = 0) {
  const event = {type: 'mouse', kind, x: point.x, y: point.y, button, deltaX, deltaY, timestampUs: timestampUs()};
  return send(event, kind === 'move' && state.channels.ptr ? 'ptr' : 'ctrl');
}

function installInput() {
  const screen = $('screen');
  screen.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    if (sendKey(e.code, 'press', modifiers(e))) e.preventDefault();
  });
  screen.addEventListener('keyup', (e) => {
    if (sendKey(e.code, 'release', modifiers(e))) e.preventDefault();
  });
  screen.addEventListener('mousemove', (e) => sendMouse('move', normalised(e)));
  screen.addEventListener('mousedown', (e) => {
    screen.focus();
    sendMouse('down', normalised(e), MOUSE_BUTTONS[e.button] || 'left');
    e.preventDefault();
  });
  screen.addEventListener('mouseup', (e) => sendMouse('up', normalised(e), MOUSE_BUTTONS[e.button] || 'left'));
  screen.addEventListener('contextmenu', (e) => e.preventDefault());
  screen.addEventListener('wheel', (e) => {
    // A positive wheel value scrolls up on the host, the browser's positive deltaY scrolls down.
    sendMouse('scroll', normalised(e), 'left', Math.round(-e.deltaX), Math.round(-e.deltaY));
    e.preventDefault();
  }, {passive: false});
}

function sendText(text) {
  return send({type: 'insert_text', text});
}

function sendClipboard(text) {
  return send({type: 'clipboard', text});
}

async function videoStats() {
  const out = {framesDecoded: 0, frameWidth: 0, frameHeight: 0};
  if (!state.pc) return out;
  (await state.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.framesDecoded = s.framesDecoded || 0;
      out.frameWidth = s.frameWidth || 0;
      out.frameHeight = s.frameHeight || 0;
    }
  });
  return out;
}

function bind(id, action) {
  $(id).onclick = () => Promise.resolve().then(action).catch((e) => log(String(e.message || e)));
}

bind('signin-button', () => signIn($('email').value));
bind('pair-button', async () => { await confirmPair($('pair-code').value); await refreshHosts(); });
bind('disconnect', () => { send({type: 'session_end'}); closePeer(); setStatus('disconnected'); });
bind('send-text', () => sendText($('text').value));
bind('send-clipboard', () => sendClipboard($('clipboard').value));
installInput();
setInterval(() => { if (state.token && !state.pc) refreshHosts().catch(() => {}); }, 3000);
api('GET', '/viewer/account').then((a) => { $('email').value = a.email; }).catch(() => {});

window.viewer = {
  state, signIn, confirmPair, hosts, connect, sendText, sendClipboard, sendKey, sendMouse, videoStats,
  channelsOpen: () => Object.keys(state.channels).filter((l) => state.channels[l].readyState === 'open'),
};
