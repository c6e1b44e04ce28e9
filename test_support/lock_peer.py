#!/usr/bin/python3
"""A peer of the device lock exchange written apart from the project's code:
the datagrams packed by hand from the layouts, the PIN sealed and opened as a
standard secret box by python3-nacl (16-byte authenticator, then the sealed
bytes), under the first 32 characters of the key file's text.

  lock_peer.py client KEYFILE OP PIN [FROM]
                                       one exchange with the server on
                                       127.0.0.1:8002, from the address FROM
                                       when given; prints
                                       "status=0xSSSS state=N". A refused
                                       nonce prints "nonce status=0xSSSS",
                                       and the set-lock goes all the same,
                                       sealed under 24 zero bytes
  lock_peer.py server KEYFILE          stands in for the server on
                                       127.0.0.1:8002 for one exchange: prints
                                       "ready", then "op=N pin=PPPP" from the
                                       box it opened, and answers status 0
  lock_peer.py server KEYFILE lost     the same, but the answer to the first
                                       set-lock is lost: the exchange asked
                                       again is answered 0x1102 (already in
                                       the requested state)
"""
import socket
import struct
import sys

import nacl.secret

SERVER = ("127.0.0.1", 8002)
NONCE = 0x2FFE
SETLOCK = 0x2FFF


def packet(direction, message):
    # head length 8, version 1, format 0x1000, flags (direction), no extensions
    return struct.pack(">HHHBB", 8, 1, 0x1000, direction, 0) + message


def box_of(path):
    with open(path, encoding="ascii") as f:
        text = f.read().strip()
    return nacl.secret.SecretBox(text[:32].encode("ascii"))


def say(text):
    print(text, flush=True)


def client(box, op, pin, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    if source:
        s.bind((source, 0))
    rid = 0x0102
    s.sendto(packet(2, struct.pack(">HHHHHH", 12, NONCE, 4, 0, rid, 0)), SERVER)
    data, _ = s.recvfrom(64)
    _, opcode, _, _, _, status, offset, length = struct.unpack_from(">8H", data, 8)
    if opcode != NONCE or status != 0:
        say("nonce status=0x%04x" % status)
        # A server that holds this sender off refuses its set-lock unopened.
        nonce = bytes(24)
    else:
        nonce = data[8 + offset:8 + offset + length]
    sealed = box.encrypt(pin.encode("ascii"), nonce).ciphertext
    message = struct.pack(">10H", 40, SETLOCK, 4, 8, rid, 0, op, 20, len(sealed), 0) + sealed
    s.sendto(packet(2, message), SERVER)
    data, _ = s.recvfrom(64)
    _, opcode, _, _, _, status, state, _ = struct.unpack_from(">8H", data, 8)
    say("status=0x%04x state=%d" % (status, state))


def server(box, lost_first):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(SERVER)
    s.settimeout(10)
    say("ready")
    for round in range(2 if lost_first else 1):
        nonce = bytes(range(0x40 + round, 0x58 + round))
        data, client_at = s.recvfrom(64)
        _, opcode, _, _, rid, _ = struct.unpack_from(">6H", data, 8)
        if opcode != NONCE:
            say("unexpected opcode 0x%04x" % opcode)
            return
        s.sendto(packet(3, struct.pack(">8H", 40, NONCE, 4, 4, rid, 0, 16, 24) + nonce), client_at)
        data, client_at = s.recvfrom(64)
        _, opcode, _, _, rid, _, op, offset, length, _ = struct.unpack_from(">10H", data, 8)
        sealed = data[8 + offset:8 + offset + length]
        pin = box.decrypt(sealed, nonce).decode("ascii")
        say("op=%d pin=%s" % (op, pin))
        if lost_first and round == 0:
            continue
        status = 0x1102 if lost_first else 0
        s.sendto(packet(3, struct.pack(">8H", 16, SETLOCK, 4, 4, rid, status, 1, 3)), client_at)


def main():
    box = box_of(sys.argv[2])
    if sys.argv[1] == "client":
        client(box, int(sys.argv[3]), sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
    else:
        server(box, len(sys.argv) > 3 and sys.argv[3] == "lost")


if __name__ == "__main__":
    main()
