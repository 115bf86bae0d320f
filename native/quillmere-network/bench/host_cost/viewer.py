#!/usr/bin/python3
"""The viewer of the host-cost benchmark, on python3-aiortc over 127.0.0.1.

It speaks the JSON lines of tests/viewers/aiortc_viewer.py (offer, candidate,
stats, listen, send, quit), and adds what the benchmark times, each with
"t_us", microseconds of CLOCK_MONOTONIC (the clock the benchmark stamps inputs
with):
  {"type": "state", "state": ...}           connection state changes
  {"type": "first-decoded"}                 the first picture decoded
  {"type": "mark", "sei": hex}              a frame carrying an SEI unit, when
                                            its last packet arrived
  {"type": "sent", "label": ...}            a "send" command with "report"
                                            true, once handed to the channel
Frames are reassembled from their packets as they arrive (the last one carries
the marker bit), not by aiortc's jitter buffer, which hands a frame on only
when the next one begins: on a screen that does not change there is no next
frame. Only the first picture is decoded, so that the viewer's own load stays
small and the same whichever host it watches.
"""
import argparse
import asyncio
import json
import sys
import time

import aioice.ice

# Only loopback takes part: never this machine's other addresses.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

import av  # noqa: E402
import aiortc.codecs.h264  # noqa: E402
import aiortc.rtcrtpreceiver  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.jitterbuffer import JitterBuffer  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

report_fd = None


def now_us():
    return time.monotonic_ns() // 1000


def report(message):
    report_fd.write(json.dumps(message) + "\n")
    report_fd.flush()


def nal_units(annex_b):
    """The NAL units of an Annex-B access unit, start codes removed."""
    starts = []
    i = annex_b.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = annex_b.find(b"\x00\x00\x01", i + 3)
    units = []
    for n, start in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(annex_b)
        if n + 1 < len(starts) and end > start and annex_b[end - 1] == 0:
            end -= 1  # the leading zero of a four-byte start code
        units.append(annex_b[start:end])
    return units


class Frames:
    """Reassembles access units from depacketised RTP packets."""

    def __init__(self):
        self.parts = {}
        self.decoder = av.CodecContext.create("h264", "r")
        self.decoded = False

    def packet(self, packet):
        if not getattr(packet, "_data", None):
            return
        self.parts.setdefault(packet.timestamp, []).append((packet.sequence_number, packet._data))
        if not packet.marker:
            return
        arrived = now_us()
        parts = self.parts.pop(packet.timestamp)
        # Sequence numbers wrap at 2^16; a frame spans far fewer packets.
        first = parts[0][0]
        parts.sort(key=lambda p: (p[0] - first) & 0xFFFF)
        unit = b"".join(data for _, data in parts)
        for stale in [t for t in self.parts if ((packet.timestamp - t) & 0xFFFFFFFF) < 0x80000000]:
            del self.parts[stale]
        for nal in nal_units(unit):
            if nal and nal[0] & 0x1F == 6:
                report({"type": "mark", "t_us": arrived, "sei": (b"\x00\x00\x00\x01" + nal).hex()})
                break
        if not self.decoded:
            try:
                pictures = self.decoder.decode(av.Packet(unit))
            except av.AVError:
                pictures = []
            if pictures:
                self.decoded = True
                report({"type": "first-decoded", "t_us": now_us()})


frames = [Frames()]


class WatchingJitterBuffer(JitterBuffer):
    """aiortc's buffer, room for a whole 1080p keyframe, and a look at every packet."""

    def __init__(self, capacity, prefetch=0, is_video=False):
        super().__init__(capacity=max(capacity, 2048) if is_video else capacity, prefetch=prefetch,
                         is_video=is_video)
        self.is_video = is_video

    def add(self, packet):
        if self.is_video:
            frames[0].packet(packet)
        return super().add(packet)


aiortc.rtcrtpreceiver.JitterBuffer = WatchingJitterBuffer
# aiortc's own decoder is not used: the first picture is decoded above.
aiortc.codecs.h264.H264Decoder.decode = lambda self, encoded_frame: []


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commands", required=True)
    parser.add_argument("--reports", required=True)
    parser.add_argument("--dir")
    args = parser.parse_args()
    global report_fd
    report_fd = open(args.reports, "w", buffering=1)

    channels = {}
    listening = set()
    pc = RTCPeerConnection()

    @pc.on("connectionstatechange")
    def on_state():
        report({"type": "state", "state": pc.connectionState, "t_us": now_us()})

    @pc.on("datachannel")
    def on_datachannel(channel):
        channels[channel.label] = channel
        report({"type": "channel", "label": channel.label})

        @channel.on("message")
        def on_message(message):
            if channel.label in listening:
                data = message.encode() if isinstance(message, str) else message
                report({"type": "message", "label": channel.label, "data": data.hex()})

    loop = asyncio.get_running_loop()
    reader = await loop.run_in_executor(None, lambda: open(args.commands, "r"))
    while True:
        line = await loop.run_in_executor(None, reader.readline)
        if not line:
            break
        command = json.loads(line)
        kind = command["type"]
        if kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(command["sdp"], "offer"))
            answer = await pc.createAnswer()
            await pc.setLocalDescription(answer)
            report({"type": "answer", "sdp": pc.localDescription.sdp})
        elif kind == "candidate":
            text = command["candidate"]
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            candidate = candidate_from_sdp(text)
            candidate.sdpMid = command.get("sdpMid")
            candidate.sdpMLineIndex = command.get("sdpMLineIndex", 0)
            await pc.addIceCandidate(candidate)
        elif kind == "stats":
            report({"type": "stats", "connectionState": pc.connectionState, "video": {}})
        elif kind == "listen":
            listening.add(command["label"])
        elif kind == "send":
            channels[command["label"]].send(bytes.fromhex(command["data"]))
            if command.get("report"):
                report({"type": "sent", "label": command["label"], "t_us": now_us()})
        elif kind == "quit":
            break
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
