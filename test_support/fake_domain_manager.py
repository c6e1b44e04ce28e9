#!/usr/bin/python3
"""A stand-in for the domain manager at the far end of the device's encrypted
session, for tests: the manager's side of the hello exchange, session keys,
OK acknowledgements, keepalives, aborts and sealed data, on UDP, written from
the session's packet layouts with PyNaCl (Debian's python3-nacl; run it with
/usr/bin/python3).

    fake_domain_manager.py --dir DIR [--address A] [--port P] [--session 3|4]

DIR/events gets one line per event, the event's word first and the time
(monotonic seconds) last:
    PORT <n>
    RECV type=<t> len=<n> src=<ip:port>             every datagram
    HELLO type=<t> kind=<k> device=<hex> instance=<n>   or subject=<hex>
    SENT type=<t> len=<n> what=<good|wrong_issuer|...>
    ACTIVE                                          an OK was acknowledged
    DATA hex=<plain text>                           an opened data packet
    BADDATA len=<n>                                 one that did not open
    DROP <what>

Commands come as datagrams on the unix socket DIR/control; each is answered
to its sender with "OK ..." or "ERR ...":
    ping | info
    session 3|4                 the kind of session key the next hellos get
    silent on|off               log everything, answer nothing
    drop_hellos <n>             leave the next n hellos unanswered
    abort_on_hello on|off       answer hellos with an abort
    ok_ack on|off               acknowledge OKs (on)
    keepalive_reply on|off      answer keepalives (on)
    server_keepalive on|off     send a keepalive every second while active (off)
    echo on|off                 send every opened message back (off)
    fail <wrong_issuer|flip_sig|garbage|short> [ack]
                                spoil the next session key packet (with ack,
                                an OK acknowledgement follows it at once)
    send <hex> [magic <hex4>] [length <n>]
                                seal a message to the device (the header's
                                magic or length changed when asked)
    raw <hex>                   send the bytes as they are
    abort | keepalive           send one abort or one keepalive
    replay key|data             send the last session key or data packet again
    provision <path> [mode <octal>]
                                write the device's enrolment file
    device_record <path> [variant <v>] [key_number <n>] [offset <n>]
                                write a device credential record issued by
                                this manager; variants: good, short, version,
                                crc, offset (993, CRC right), badkey,
                                mismatch; answers "OK domain=<hex> subject=<hex>"

Its keys live in DIR/keys.json, made at the first start, so a manager
started again on the same folder is the same manager.
"""

import argparse
import hashlib
import json
import os
import select
import socket
import struct
import sys
import time
import zlib

import nacl.bindings as nb
from nacl.signing import SigningKey

HEADER = struct.Struct(">BBHBBBB")
DATA, HELLO_DEVICE, HELLO_ENROL, KEY_SECRET, KEY_PUBLIC = 0, 1, 2, 3, 4
OK, OK_ACK, ABORT, KEEPALIVE, SERVER_KEEPALIVE = 5, 6, 8, 9, 10
HELLO_DEVICE_SUBJECT, HELLO_ENROL_SUBJECT = 13, 14
RECORD_SIZE = 1208
ENROL_RECORD_SIZE = 136


def header(length, ptype, magic=(0x10, 0x01)):
    return HEADER.pack(magic[0], magic[1], length, ptype, 0, 0x00, 0x08)


def blake2b32(data):
    return hashlib.blake2b(data, digest_size=32).digest()


def cert_hash(public_key, subject):
    return blake2b32(public_key + subject)


class Keys:
    """The issuer, the manager's certificate, the enrolment credentials."""

    def __init__(self, path):
        if os.path.exists(path):
            with open(path) as f:
                k = {name: bytes.fromhex(v) for name, v in json.load(f).items()}
        else:
            k = {
                "issuer_seed": os.urandom(32),
                "issuer_id": os.urandom(16),
                "domain_id": os.urandom(16),
                "manager_secret": os.urandom(32),
                "manager_subject": os.urandom(16),
                "enrol_secret": os.urandom(32),
                "enrol_subject": os.urandom(16),
            }
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                json.dump({name: v.hex() for name, v in k.items()}, f)
        self.__dict__.update(k)
        self.issuer = SigningKey(self.issuer_seed)
        self.issuer_public = bytes(self.issuer.verify_key)
        self.manager_public = nb.crypto_scalarmult_base(self.manager_secret)
        self.enrol_public = nb.crypto_scalarmult_base(self.enrol_secret)
        self.manager_cert = self.cert(self.issuer_id, self.manager_subject, self.manager_public)
        self.enrol_cert = self.cert(self.issuer_id, self.enrol_subject, self.enrol_public)

    def cert(self, issuer_id, subject, public_key):
        signature = self.issuer.sign(cert_hash(public_key, subject)).signature
        return issuer_id + subject + public_key + signature


class Manager:
    def __init__(self, args):
        self.dir = args.dir
        self.events = open(os.path.join(self.dir, "events"), "a", buffering=1)
        self.keys = Keys(os.path.join(self.dir, "keys.json"))
        self.session_type = args.session
        self.silent = False
        self.drop_hellos = 0
        self.abort_on_hello = False
        self.ok_ack = True
        self.keepalive_reply = True
        self.server_keepalive = False
        self.echo = False
        self.fail = None
        self.fail_ack = False
        self.devices = {}  # public key -> secret key of every device record issued
        self.peer = None  # the last hello's source
        self.sessions = {}  # source -> {"key": bytes, "active": bool}
        self.last_key_packet = None
        self.last_data_packet = None
        self.next_keepalive = 0.0

        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((args.address, args.port))
        control_path = os.path.join(self.dir, "control")
        if os.path.exists(control_path):
            os.unlink(control_path)
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.control.bind(control_path)
        self.event("PORT %d" % self.udp.getsockname()[1])

    def event(self, text):
        self.events.write("%s t=%.6f\n" % (text, time.monotonic()))
        self.events.flush()

    # --- Sending ---------------------------------------------------------------------------

    def send(self, packet, what="good", to=None):
        to = to or self.peer
        if to is None:
            raise RuntimeError("no device has said hello")
        self.udp.sendto(bytes(packet), to)
        ptype = packet[4] if len(packet) > 4 else -1
        self.event("SENT type=%d len=%d what=%s" % (ptype, len(packet), what))

    def seal(self, message, key, magic=(0x10, 0x01), length=None):
        nonce = os.urandom(24)
        boxed = nb.crypto_secretbox(message, nonce, key)  # authenticator first
        size = 48 + len(message)
        return header(size if length is None else length, DATA, magic) + nonce + boxed

    def session_key_packet(self, kind, client_public):
        """The packet for the session type, and the key it carries."""
        key = os.urandom(32)
        nonce = os.urandom(24)
        packet = bytearray(220)
        if self.session_type == KEY_PUBLIC:
            boxed = nb.crypto_box(key, nonce, client_public, self.keys.manager_secret)
            packet[20:148] = self.keys.manager_cert
        else:
            if kind == 2:
                client_secret = self.keys.enrol_secret
            else:
                client_secret = self.devices.get(client_public)
                if client_secret is None:
                    raise RuntimeError("a device this manager never issued")
            boxed = nb.crypto_secretbox(key, nonce, client_secret)
        packet[0:8] = header(220, self.session_type)
        packet[148:172] = nonce
        packet[172:204] = boxed[16:]
        packet[204:220] = boxed[:16]
        return packet, key

    def spoil(self, packet):
        if self.fail == "wrong_issuer":
            packet[20:36] = os.urandom(16)
        elif self.fail == "flip_sig":
            packet[20 + 64 + 17] ^= 0x04
        elif self.fail == "garbage":
            packet[148:220] = os.urandom(72)
        elif self.fail == "short":
            del packet[219:]
            packet[2:4] = struct.pack(">H", 219)
        return packet

    # --- Receiving -------------------------------------------------------------------------

    def on_hello(self, packet, src):
        ptype = packet[4]
        if ptype in (HELLO_DEVICE, HELLO_ENROL) and len(packet) == 148:
            kind = packet[18]
            instance = struct.unpack("=H", packet[16:18])[0]
            who = "device=%s instance=%d" % (packet[8:16].hex(), instance)
            cert = packet[20:148]
        elif ptype in (HELLO_DEVICE_SUBJECT, HELLO_ENROL_SUBJECT) and len(packet) == 156:
            kind = packet[24]
            who = "subject=%s" % packet[8:24].hex()
            cert = packet[28:156]
        else:
            self.event("DROP hello of %d bytes" % len(packet))
            return
        self.event("HELLO type=%d kind=%d %s src=%s:%d" % (ptype, kind, who, src[0], src[1]))
        self.peer = src
        if self.silent:
            return
        if self.drop_hellos > 0:
            self.drop_hellos -= 1
            self.event("DROP hello")
            return
        if self.abort_on_hello:
            self.send(header(8, ABORT), "abort")
            return
        packet, key = self.session_key_packet(kind, bytes(cert[32:64]))
        what = "good"
        if self.fail is not None:
            packet = self.spoil(packet)
            what = self.fail
            self.sessions[src] = {"key": None, "active": False}
        else:
            self.sessions[src] = {"key": key, "active": False}
        self.last_key_packet = bytes(packet)
        self.send(packet, what)
        if self.fail is not None and self.fail_ack:
            self.send(header(8, OK_ACK), "unearned_ack")
        self.fail = None
        self.fail_ack = False

    def on_datagram(self, packet, src):
        if len(packet) < 8:
            self.event("DROP short datagram len=%d" % len(packet))
            return
        ptype = packet[4]
        self.event("RECV type=%d len=%d src=%s:%d" % (ptype, len(packet), src[0], src[1]))
        session = self.sessions.get(src)
        if ptype in (HELLO_DEVICE, HELLO_ENROL, HELLO_DEVICE_SUBJECT, HELLO_ENROL_SUBJECT):
            self.on_hello(packet, src)
        elif self.silent:
            return
        elif ptype == OK:
            if session and session["key"] is not None and self.ok_ack:
                self.send(header(8, OK_ACK), "ack", src)
                session["active"] = True
                self.event("ACTIVE src=%s:%d" % src)
        elif ptype == KEEPALIVE:
            if self.keepalive_reply:
                self.send(header(8, SERVER_KEEPALIVE), "keepalive", src)
        elif ptype == DATA:
            if not session or session["key"] is None or len(packet) < 48:
                self.event("BADDATA len=%d" % len(packet))
                return
            try:
                message = nb.crypto_secretbox_open(
                    bytes(packet[32:48]) + bytes(packet[48:]), bytes(packet[8:32]), session["key"])
            except Exception:
                self.event("BADDATA len=%d" % len(packet))
                return
            self.event("DATA hex=%s" % message.hex())
            if self.echo:
                self.last_data_packet = self.seal(message, session["key"])
                self.send(self.last_data_packet, "echo", src)

    # --- Files -----------------------------------------------------------------------------

    def write_file(self, path, data, mode=0o600):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)

    def provision(self, path, mode=0o600):
        record = bytearray(ENROL_RECORD_SIZE)
        record[0:4] = struct.pack("=I", 1)
        record[8:136] = self.keys.enrol_cert
        record[4:8] = struct.pack(">I", zlib.crc32(bytes(record[8:])))
        text = (
            "# the device's enrolment credentials and the domain's issuer\n"
            "enrol_record = %s\n"
            "enrol_secret_key = %s\n"
            "issuer_public_key = %s\n"
            "issuer_id = %s\n"
            % (record.hex(), self.keys.enrol_secret.hex(), self.keys.issuer_public.hex(),
               self.keys.issuer_id.hex()))
        self.write_file(path, text.encode(), mode)

    def device_record(self, path, variant="good", key_number=7, offset=0):
        secret = os.urandom(32)
        public = nb.crypto_scalarmult_base(secret)
        subject = os.urandom(16)
        cert_public = public if variant != "mismatch" else nb.crypto_scalarmult_base(os.urandom(32))
        cert = self.keys.cert(self.keys.domain_id, subject, cert_public)
        record = bytearray(os.urandom(RECORD_SIZE))
        if variant == "offset":
            offset = 993
        record[0:4] = struct.pack("=I", 2 if variant == "version" else 1)
        record[8:12] = struct.pack(">I", offset)
        record[12:16] = struct.pack(">I", key_number)
        record[16:144] = cert
        box_number = key_number + 1 if variant == "badkey" else key_number
        field = str(box_number).encode()[:9].ljust(10, b"\0")
        nonce = os.urandom(24)
        boxed = nb.crypto_secretbox(secret, nonce, blake2b32(field))
        record[144:168] = nonce
        record[168:184] = boxed[:16]
        at = 184 + min(offset, 992)
        record[at:at + 32] = boxed[16:]
        record[4:8] = struct.pack(">I", zlib.crc32(bytes(record[8:])))
        if variant == "crc":
            record[4] ^= 0xFF
        if variant == "short":
            record = record[:RECORD_SIZE - 1]
        if variant == "good":
            self.devices[public] = secret
        self.write_file(path, bytes(record))
        return "domain=%s subject=%s" % (self.keys.domain_id.hex(), subject.hex())

    # --- Commands --------------------------------------------------------------------------

    def command(self, line):
        words = line.split()
        if not words:
            raise RuntimeError("empty command")
        name, rest = words[0], words[1:]
        opts = dict(zip(rest[1::2], rest[2::2]))
        switch = {"on": True, "off": False}
        if name == "ping":
            return ""
        if name == "info":
            k = self.keys
            return ("issuer_public_key=%s issuer_id=%s domain_id=%s manager_subject=%s"
                    % (k.issuer_public.hex(), k.issuer_id.hex(), k.domain_id.hex(),
                       k.manager_subject.hex()))
        if name == "session":
            self.session_type = int(rest[0])
        elif name in ("silent", "abort_on_hello", "ok_ack", "keepalive_reply",
                      "server_keepalive", "echo"):
            setattr(self, name, switch[rest[0]])
        elif name == "drop_hellos":
            self.drop_hellos = int(rest[0])
        elif name == "fail":
            if rest[0] not in ("wrong_issuer", "flip_sig", "garbage", "short"):
                raise RuntimeError("unknown failure " + rest[0])
            self.fail = rest[0]
            self.fail_ack = rest[1:2] == ["ack"]
        elif name == "send":
            session = self.sessions.get(self.peer)
            if not session or session["key"] is None:
                raise RuntimeError("no session")
            magic = bytes.fromhex(opts["magic"]) if "magic" in opts else b"\x10\x01"
            length = int(opts["length"]) if "length" in opts else None
            self.last_data_packet = self.seal(bytes.fromhex(rest[0]), session["key"],
                                              (magic[0], magic[1]), length)
            self.send(self.last_data_packet, "data")
        elif name == "raw":
            self.send(bytes.fromhex(rest[0]), "raw")
        elif name == "abort":
            self.send(header(8, ABORT), "abort")
        elif name == "keepalive":
            self.send(header(8, SERVER_KEEPALIVE), "keepalive")
        elif name == "replay":
            packet = self.last_key_packet if rest[0] == "key" else self.last_data_packet
            if packet is None:
                raise RuntimeError("nothing to replay")
            self.send(packet, "replay")
        elif name == "provision":
            self.provision(rest[0], int(opts.get("mode", "600"), 8))
        elif name == "device_record":
            return self.device_record(rest[0], opts.get("variant", "good"),
                                      int(opts.get("key_number", "7")), int(opts.get("offset", "0")))
        else:
            raise RuntimeError("unknown command " + name)
        return ""

    def on_control(self):
        data, sender = self.control.recvfrom(65536)
        try:
            answer = "OK " + self.command(data.decode())
        except Exception as e:  # the test reads why
            answer = "ERR %s" % e
        if sender:
            self.control.sendto(answer.strip().encode(), sender)

    def run(self):
        while True:
            timeout = None
            if self.server_keepalive:
                timeout = max(0.0, self.next_keepalive - time.monotonic())
            ready, _, _ = select.select([self.udp, self.control], [], [], timeout)
            if self.udp in ready:
                packet, src = self.udp.recvfrom(2048)
                self.on_datagram(bytearray(packet), src)
            if self.control in ready:
                self.on_control()
            if self.server_keepalive and time.monotonic() >= self.next_keepalive:
                self.next_keepalive = time.monotonic() + 1.0
                for src, session in self.sessions.items():
                    if session["active"] and not self.silent:
                        self.send(header(8, SERVER_KEEPALIVE), "keepalive", src)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--session", type=int, choices=(3, 4), default=4)
    Manager(parser.parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())
