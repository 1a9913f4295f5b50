#!/usr/bin/python3
"""An independent chat peer for interoperability tests, written with aiortc from the description of
the peer protocol: a data channel "cedar-harbor-v2" carrying JSON text messages, a "hello" with the
participation ticket and a fresh nonce, a "proof" signing the shared transcript, then "message"
frames with one envelope each.

The test relays signaling for it. Input and output are JSON lines:
  stdin  {"signal": {...}}                 a signal from the peer under test
  stdout {"signal": {...}}                 a signal to pass on to the peer under test
  stdout {"event": "...", ...}             "open", "authenticated", "message" (with "envelope"),
                                           "closed", "rejected" (with "reason"), "ready"
The configuration is one JSON object in the first argument (see Config below). Modes other than
"honest" misbehave on purpose:
  wrong-ticket   presents the ticket given as "otherTicket" (issued to another device)
  reflect        answers the other side's hello with that very hello
  early-message  sends a "message" right after its hello, before any proof
  second-hello   sends its hello twice
  extra-member   authenticates, then sends its "message" with a member too many
  silent         opens the channel and never says anything
Run with /usr/bin/python3 (Debian's aiortc).
"""

import asyncio
import base64
import json
import os
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

LABEL = "cedar-harbor-v2"
PROOF_LABEL = "cedar-harbor-peer-proof-v2\n"
TICKET_LABEL = "cedar-harbor-participation-v1\n"


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64(text: str) -> bytes:
    if not isinstance(text, str) or "=" in text:
        raise ValueError("not base64url without padding")
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if b64(data) != text:
        raise ValueError("not canonical base64url")
    return data


def emit(**line):
    sys.stdout.write(json.dumps(line, separators=(",", ":")) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self, config):
        self.config = config
        self.mode = config.get("mode", "honest")
        self.key = Ed25519PrivateKey.from_private_bytes(unb64(config["seed"]))
        self.device_id = config["deviceId"]
        self.peer_id = config["peer"]["deviceId"]
        self.peer_key = Ed25519PublicKey.from_public_bytes(unb64(config["peer"]["publicKey"]))
        self.nonce = b64(os.urandom(32))
        self.peer_nonce = None
        self.peer_payload = None
        self.proof_sent = False
        self.peer_proven = False
        self.channel = None
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pc.on("datachannel", self.attach)
        self.pc.on("connectionstatechange", self.state_changed)

    def own_ticket(self):
        if self.mode == "wrong-ticket":
            return self.config["otherTicket"]
        return self.config["ticket"]

    def hello(self):
        return {"type": "hello", "ticket": self.own_ticket(), "nonce": self.nonce}

    def send(self, message):
        if self.channel is not None and self.channel.readyState == "open":
            self.channel.send(json.dumps(message, separators=(",", ":"), ensure_ascii=False))

    def transcript(self):
        own = [self.device_id, self.nonce, self.config["ticket"]["payload"]]
        peer = [self.peer_id, self.peer_nonce, self.peer_payload]
        first, second = (own, peer) if self.device_id < self.peer_id else (peer, own)
        lines = [self.config["groupId"], str(self.config["keyEpoch"])] + first + second
        return PROOF_LABEL + "\n".join(lines)

    def check_ticket(self, ticket):
        if not isinstance(ticket, dict) or set(ticket) != {"payload", "signature"}:
            raise ValueError("ticket form")
        policy_key = Ed25519PublicKey.from_public_bytes(unb64(self.config["policyKey"]))
        policy_key.verify(unb64(ticket["signature"]), (TICKET_LABEL + ticket["payload"]).encode("utf-8"))
        payload = json.loads(unb64(ticket["payload"]).decode("utf-8"))
        expected = {
            "type": "participation",
            "groupId": self.config["groupId"],
            "keyEpoch": self.config["keyEpoch"],
            "deviceId": self.peer_id,
            "publicKey": self.config["peer"]["publicKey"],
        }
        for key, value in expected.items():
            if payload.get(key) != value:
                raise ValueError("ticket " + key)
        return ticket["payload"]

    def attach(self, channel):
        if channel.label != LABEL:
            return
        self.channel = channel

        @channel.on("open")
        def opened():
            self.opened()

        @channel.on("message")
        def received(message):
            self.received(message)

        @channel.on("close")
        def closed():
            emit(event="closed")

        if channel.readyState == "open":
            self.opened()

    def opened(self):
        if getattr(self, "_greeted", False):
            return
        self._greeted = True
        emit(event="open")
        if self.mode in ("reflect", "silent"):
            return  # waits for the other hello to send it back, or says nothing at all
        self.send(self.hello())
        if self.mode == "second-hello":
            self.send(self.hello())
        if self.mode == "early-message":
            self.send({"type": "message", "envelope": self.config["envelope"]})

    def received(self, text):
        if not isinstance(text, str) or self.mode == "silent":
            return
        try:
            message = json.loads(text)
            kind = message.get("type")
            if self.mode == "reflect" and kind == "hello":
                self.send(message)
                return
            if kind == "hello":
                if set(message) != {"type", "ticket", "nonce"} or self.peer_nonce is not None:
                    raise ValueError("repeated or invalid hello")
                nonce = message["nonce"]
                if len(unb64(nonce)) != 32 or nonce == self.nonce:
                    raise ValueError("nonce")
                self.peer_payload = self.check_ticket(message["ticket"])
                self.peer_nonce = nonce
                signature = self.key.sign(self.transcript().encode("utf-8"))
                self.send({"type": "proof", "signature": b64(signature)})
                self.proof_sent = True
            elif kind == "proof":
                if self.peer_nonce is None or set(message) != {"type", "signature"}:
                    raise ValueError("proof out of order")
                self.peer_key.verify(unb64(message["signature"]), self.transcript().encode("utf-8"))
                self.peer_proven = True
            elif kind == "message":
                if not (self.proof_sent and self.peer_proven) or set(message) != {"type", "envelope"}:
                    raise ValueError("message before authentication")
                emit(event="message", envelope=message["envelope"])
                return
            else:
                raise ValueError("unknown type")
            if self.proof_sent and self.peer_proven:
                emit(event="authenticated")
                if self.mode == "honest" and "envelope" in self.config:
                    self.send({"type": "message", "envelope": self.config["envelope"]})
                if self.mode == "extra-member":
                    self.send({"type": "message", "envelope": self.config["envelope"], "extra": 1})
        except (ValueError, KeyError, TypeError, InvalidSignature) as error:
            emit(event="rejected", reason=str(error) or type(error).__name__)
            asyncio.ensure_future(self.pc.close())

    async def state_changed(self):
        emit(event="state", state=self.pc.connectionState)

    async def offer(self):
        self.attach(self.pc.createDataChannel(LABEL))
        await self.pc.setLocalDescription(await self.pc.createOffer())
        emit(signal={"kind": "offer", "sdp": self.pc.localDescription.sdp})

    async def on_signal(self, signal):
        kind = signal.get("kind")
        if kind in ("offer", "answer"):
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=signal["sdp"], type=kind))
            if kind == "offer":
                await self.pc.setLocalDescription(await self.pc.createAnswer())
                emit(signal={"kind": "answer", "sdp": self.pc.localDescription.sdp})
        elif kind == "candidate" and signal.get("candidate"):
            candidate = candidate_from_sdp(signal["candidate"].split(":", 1)[1])
            candidate.sdpMid = signal.get("sdpMid")
            candidate.sdpMLineIndex = signal.get("sdpMLineIndex")
            await self.pc.addIceCandidate(candidate)


async def main():
    config = json.loads(sys.argv[1])
    if config.get("loopback", True):
        # aioice leaves out loopback addresses; the tests run on loopback only.
        aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    peer = Peer(config)
    if config.get("role") == "offer":
        await peer.offer()
    emit(event="ready")
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        message = json.loads(line)
        if "signal" in message:
            try:
                await peer.on_signal(message["signal"])
            except Exception as error:  # reported, the test decides
                emit(event="error", reason=repr(error))
    await peer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
