#!/usr/bin/python3
"""A test viewer on python3-aiortc: answers the host's offer over 127.0.0.1.

Commands arrive as JSON lines on the FIFO named by --commands; reports leave as
JSON lines on the FIFO named by --reports. The viewer echoes every message it receives on
a channel back on that channel, unless told to "listen" to the channel: then it reports
each message (hex). It reports each channel's properties, and every SEI unit in front
of a picture's first slice, so that tests can read the host's latency marks.

For benchmarks, "frame-timing" reports every video frame when the packet that ends it
(marker bit) is handled, with the SEI units its packets carried, and stops decoding, so
the viewer's own work weighs as little as it can on what it measures; a "send" with a
"stamp" is reported as "sent" with the time the message left. Times are CLOCK_MONOTONIC
in microseconds, the clock of std::chrono::steady_clock on the same machine.
"""
import argparse
import asyncio
import json
import os
import sys
import time

import aioice.ice

# Only loopback takes part: never this machine's other addresses.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

import aiortc.codecs.h264  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

report_fd = None
MAX_SEI_REPORTS = 50
sei_reports = [0]


def has_sei(data):
    """True when an Annex-B access unit holds an SEI unit (NAL type 6)."""
    i = data.find(b"\x00\x00\x01")
    while i >= 0 and i + 3 < len(data):
        if data[i + 3] & 0x1F == 6:
            return True
        i = data.find(b"\x00\x00\x01", i + 3)
    return False


_decode = aiortc.codecs.h264.H264Decoder.decode


def decode_and_look(self, encoded_frame):
    if timing["on"]:
        return []
    if sei_reports[0] < MAX_SEI_REPORTS and has_sei(encoded_frame.data):
        sei_reports[0] += 1
        report({"type": "sei", "frame": encoded_frame.data.hex()})
    return _decode(self, encoded_frame)


aiortc.codecs.h264.H264Decoder.decode = decode_and_look

# Frame timing: the frames whose last packet has not come yet, by RTP timestamp.
timing = {"on": False, "frames": {}}
MAX_OPEN_FRAMES = 64


def monotonic_us():
    return time.monotonic_ns() // 1000


def sei_units(payload):
    """The SEI units (NAL type 6) of an H.264 RTP payload: a single unit or a STAP-A."""
    if not payload:
        return []
    kind = payload[0] & 0x1F
    if kind == 6:
        return [payload]
    units = []
    if kind == 24:
        i = 1
        while i + 2 <= len(payload):
            size = (payload[i] << 8) | payload[i + 1]
            unit = payload[i + 2:i + 2 + size]
            if unit and unit[0] & 0x1F == 6:
                units.append(unit)
            i += 2 + size
    return units


_handle_rtp = RTCRtpReceiver._handle_rtp_packet


async def handle_and_time(self, packet, arrival_time_ms):
    if timing["on"]:
        now = monotonic_us()
        frames = timing["frames"]
        frame = frames.get(packet.timestamp)
        if frame is None:
            if len(frames) >= MAX_OPEN_FRAMES:
                frames.pop(next(iter(frames)))
            frame = frames[packet.timestamp] = {"first": now, "sei": []}
        frame["sei"].extend(unit.hex() for unit in sei_units(packet.payload))
        if packet.marker:
            del frames[packet.timestamp]
            report({"type": "frame", "ts": packet.timestamp, "first": frame["first"], "t": now,
                    "sei": frame["sei"]})
    await _handle_rtp(self, packet, arrival_time_ms)


RTCRtpReceiver._handle_rtp_packet = handle_and_time


def report(message):
    report_fd.write(json.dumps(message) + "\n")
    report_fd.flush()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commands", required=True)
    parser.add_argument("--reports", required=True)
    parser.add_argument("--dir")
    args = parser.parse_args()
    global report_fd
    report_fd = open(args.reports, "w", buffering=1)

    def new_peer():
        pc = RTCPeerConnection()
        video.update({"framesDecoded": 0, "frameWidth": 0, "frameHeight": 0})

        @pc.on("connectionstatechange")
        def on_state():
            report({"type": "state", "state": pc.connectionState})

        @pc.on("track")
        def on_track(track):
            # Decodes every frame of the host's video and counts it.
            async def consume():
                while True:
                    try:
                        frame = await track.recv()
                    except Exception:
                        return
                    video["framesDecoded"] += 1
                    video["frameWidth"] = frame.width
                    video["frameHeight"] = frame.height
            asyncio.ensure_future(consume())

        @pc.on("datachannel")
        def on_datachannel(channel):
            report({
                "type": "channel",
                "label": channel.label,
                "ordered": channel.ordered,
                "maxPacketLifeTime": channel.maxPacketLifeTime,
                "maxRetransmits": channel.maxRetransmits,
                "protocol": channel.protocol,
                "id": channel.id,
            })

            channels[channel.label] = channel

            @channel.on("message")
            def on_message(message):
                if channel.label in listening:
                    data = message.encode() if isinstance(message, str) else message
                    report({"type": "message", "label": channel.label, "data": data.hex()})
                else:
                    channel.send(message)

            @channel.on("close")
            def on_close():
                report({"type": "channel-closed", "label": channel.label})

        return pc

    video = {}
    channels = {}
    listening = set()
    pc = new_peer()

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
            pair = {}
            transport = pc.sctp.transport.transport if pc.sctp else None
            if transport is not None:
                nominated = transport._connection._nominated.get(1)
                if nominated is not None:
                    pair = {"local": nominated.local_candidate.type, "remote": nominated.remote_candidate.type}
            report({"type": "stats", "connectionState": pc.connectionState, "pair": pair, "video": dict(video)})
        elif kind == "listen":
            listening.add(command["label"])
        elif kind == "send":
            channels[command["label"]].send(bytes.fromhex(command["data"]))
            if "stamp" in command:
                report({"type": "sent", "stamp": command["stamp"], "t": monotonic_us()})
        elif kind == "frame-timing":
            timing["on"] = True
        elif kind == "close-channel":
            channels[command["label"]].close()
        elif kind == "reset":
            # A fresh peer connection for the next session of the same test.
            await pc.close()
            pc = new_peer()
            report({"type": "reset"})
        elif kind == "quit":
            break
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
