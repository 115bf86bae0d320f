#!/usr/bin/python3
"""A test viewer on python3-aiortc: answers the host's offer over 127.0.0.1.

Commands arrive as JSON lines on the FIFO named by --commands; reports leave as
JSON lines on the FIFO named by --reports. The viewer echoes every message it receives on
a channel back on that channel, and reports each channel's properties.
"""
import argparse
import asyncio
import json
import os
import sys

import aioice.ice

# Only loopback takes part: never this machine's other addresses.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

report_fd = None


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

            @channel.on("message")
            def on_message(message):
                channel.send(message)

            @channel.on("close")
            def on_close():
                report({"type": "channel-closed", "label": channel.label})

        return pc

    video = {}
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
