#!/usr/bin/python3
"""A test viewer in headless Chromium: a page served on 127.0.0.1 answers the
host's offer, echoes every data-channel message (or, for a channel it is told to
"listen" to, reports each message in hex) and reports getStats().

This bridge speaks the same JSON lines as aiortc_viewer.py: commands on the
FIFO named by --commands, reports on the FIFO named by --reports. The page long-polls
/poll for commands and posts its reports to /report. Chromium leads its own
process group and dies with the bridge (parent-death signal); the bridge stops it
by its pid on exit.
"""
import argparse
import ctypes
import http.server
import json
import os
import queue
import signal
import subprocess
import sys
import threading

PAGE = r"""<!doctype html>
<html><body><script>
// Encoded frames pass through the page where the browser offers it, so that
// SEI units (the host's latency marks) can be reported as aiortc_viewer.py does.
const seeEncoded = 'createEncodedStreams' in RTCRtpReceiver.prototype;
const pc = new RTCPeerConnection({iceServers: [], encodedInsertableStreams: seeEncoded});
let seiReports = 0;
function hasSei(bytes) {
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 6) return true;
  }
  return false;
}
function report(message) {
  return fetch('/report', {method: 'POST', body: JSON.stringify(message)});
}
pc.onconnectionstatechange = () => report({type: 'state', state: pc.connectionState});
pc.onicecandidate = (e) => {
  if (e.candidate && e.candidate.candidate) {
    report({type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
            sdpMLineIndex: e.candidate.sdpMLineIndex});
  }
};
pc.ontrack = (e) => {
  if (seeEncoded) {
    const {readable, writable} = e.receiver.createEncodedStreams();
    readable.pipeThrough(new TransformStream({transform(frame, out) {
      const bytes = new Uint8Array(frame.data);
      if (seiReports < 50 && hasSei(bytes)) {
        seiReports++;
        report({type: 'sei', frame: toHex(frame.data)});
      }
      out.enqueue(frame);
    }})).pipeTo(writable);
  }
  // Playing the track keeps its decoder busy, as a viewer's video element would.
  const v = document.createElement('video');
  v.muted = true;
  v.autoplay = true;
  v.srcObject = new MediaStream([e.track]);
  document.body.appendChild(v);
  v.play().catch(() => {});
};
const channels = {};
const listening = new Set();
const toHex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
const fromHex = (text) => new Uint8Array(text.match(/../g).map((h) => parseInt(h, 16)));
pc.ondatachannel = (e) => {
  const ch = e.channel;
  ch.binaryType = 'arraybuffer';
  channels[ch.label] = ch;
  report({type: 'channel', label: ch.label, ordered: ch.ordered, maxPacketLifeTime: ch.maxPacketLifeTime,
          maxRetransmits: ch.maxRetransmits, protocol: ch.protocol, id: ch.id});
  ch.onmessage = (m) => {
    if (!listening.has(ch.label)) { ch.send(m.data); return; }
    const data = typeof m.data === 'string' ? new TextEncoder().encode(m.data).buffer : m.data;
    report({type: 'message', label: ch.label, data: toHex(data)});
  };
  ch.onclose = () => report({type: 'channel-closed', label: ch.label});
};
function gathered(limitMs) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') { clearTimeout(timer); resolve(); }
    });
  });
}
async function stats() {
  const all = await pc.getStats();
  const out = {type: 'stats', connectionState: pc.connectionState, pair: {}};
  all.forEach((s) => {
    if (s.type === 'transport') {
      out.dtlsState = s.dtlsState;
      out.iceState = s.iceState;
      const pair = all.get(s.selectedCandidatePairId);
      if (pair) {
        const local = all.get(pair.localCandidateId), remote = all.get(pair.remoteCandidateId);
        // remote* is the host's side of the pair: which address, and which ICE
        // generation (its ufrag) the pair belongs to.
        out.pair = {local: local.candidateType, remote: remote.candidateType,
                    remoteAddress: remote.address || remote.ip || '', remotePort: remote.port || 0,
                    remoteUfrag: remote.usernameFragment || ''};
      }
      const remoteCert = all.get(s.remoteCertificateId);
      if (remoteCert) out.remoteFingerprint = remoteCert.fingerprintAlgorithm + ' ' + remoteCert.fingerprint;
    }
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.video = {framesDecoded: s.framesDecoded || 0, frameWidth: s.frameWidth || 0, frameHeight: s.frameHeight || 0,
                   packetsReceived: s.packetsReceived || 0, packetsLost: s.packetsLost || 0, nackCount: s.nackCount || 0,
                   pliCount: s.pliCount || 0, firCount: s.firCount || 0, framesReceived: s.framesReceived || 0,
                   framesDropped: s.framesDropped || 0, keyFramesDecoded: s.keyFramesDecoded || 0};
    }
  });
  return out;
}
async function handle(cmd) {
  try {
    if (cmd.type === 'offer') {
      await pc.setRemoteDescription({type: 'offer', sdp: cmd.sdp});
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(1000);
      await report({type: 'answer', sdp: pc.localDescription.sdp});
    } else if (cmd.type === 'candidate') {
      await pc.addIceCandidate({candidate: cmd.candidate, sdpMid: cmd.sdpMid, sdpMLineIndex: cmd.sdpMLineIndex});
    } else if (cmd.type === 'stats') {
      await report(await stats());
    } else if (cmd.type === 'listen') {
      listening.add(cmd.label);
    } else if (cmd.type === 'send') {
      channels[cmd.label].send(fromHex(cmd.data));
    } else if (cmd.type === 'close-channel') {
      channels[cmd.label].close();
    }
  } catch (e) {
    await report({type: 'error', command: cmd.type, message: String(e)});
  }
}
(async () => {
  await report({type: 'ready'});
  for (;;) {
    try {
      const r = await fetch('/poll');
      if (r.status === 200) await handle(await r.json());
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
})();
</script></body></html>
"""

FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--allow-loopback-in-peer-connection",
    "--disable-features=WebRtcHideLocalIpsWithMdns", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run",
]

commands = queue.Queue()
report_fd = None
report_lock = threading.Lock()


def report(text):
    with report_lock:
        report_fd.write(text.strip() + "\n")
        report_fd.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/":
            body = PAGE.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
        elif self.path == "/poll":
            try:
                body = commands.get(timeout=5).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
            except queue.Empty:
                self.send_response(204)
                self.end_headers()
                return
        else:
            self.send_response(404)
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        report(self.rfile.read(length).decode())
        self.send_response(204)
        self.end_headers()


def die_with_parent():
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commands", required=True)
    parser.add_argument("--reports", required=True)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    global report_fd
    report_fd = open(args.reports, "w", buffering=1)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/" % server.server_address[1]

    profile = os.path.join(args.dir, "chromium-profile")
    browser = subprocess.Popen(
        ["chromium", *FLAGS, "--user-data-dir=" + profile, url],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(args.dir, "chromium.log"), "w"),
        # A killed browser cannot remove its temporary folders: they stay in the test's folder.
        env={**os.environ, "TMPDIR": args.dir},
        # A process group, not a session: a session is a scheduling group of its
        # own (autogroup), and on two cores loaded by busy loops beside the host
        # that group got about 2 % of a core, too little to load the page within
        # the host's 45 s answer wait; in the test's group it loads within 4 s.
        process_group=0, preexec_fn=die_with_parent)

    def stop(*_):
        try:
            os.killpg(browser.pid, signal.SIGKILL)  # the browser leads its own process group
        except ProcessLookupError:
            pass
        browser.wait()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    with open(args.commands, "r") as reader:
        for line in reader:
            command = json.loads(line)
            if command.get("type") == "quit":
                break
            commands.put(line.strip())
    stop()


if __name__ == "__main__":
    main()
    sys.exit(0)
