#!/usr/bin/python3
"""A DNS server for the tests of the DNS client and of discovery
(ts_dns_server.h runs it): Debian's python3-dnslib builds the answers from
a zone the test sets, and the test can have it send bytes of its own
instead, from this server's socket or from another address or port.

It reports on standard output, one line per event, flushed at once:

  READY <dns port> <control port>             listening (first line)
  Q <id> <name> <type> <class> <addr> <port>  a question arrived
  SENT <bytes>                                a "send" command went out

Commands come as UDP datagrams on 127.0.0.1:<control port>; each is
answered with "OK" or "ERR <why>" to its sender:

  zone <zone text>     the records answers come from (replacing the last)
  glue on|off          SRV answers carry the A records of their targets
  answer on|off        off: questions are reported but never answered
  send <from addr> <from port> <to addr> <to port> <hex>
                       one datagram; from the server's own socket when the
                       address and port are its own

A name of the zone that has no record of the asked type is answered with
no records; a name it does not hold with NXDOMAIN. The server ends on
SIGTERM, and by itself when the process that started it has gone.
"""

import argparse
import os
import select
import signal
import socket
import sys

from dnslib import DNSRecord, QTYPE, RCODE, RR


def emit(*words):
    print(" ".join(str(w) for w in words), flush=True)


def same_name(a, b):
    return str(a).rstrip(".").lower() == str(b).rstrip(".").lower()


class Server:
    def __init__(self, addr, port):
        self.addr = addr
        self.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.dns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.dns.bind((addr, port))
        self.port = self.dns.getsockname()[1]
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind(("127.0.0.1", 0))
        self.records = []
        self.glue = False
        self.answering = True

    def answer(self, request):
        reply = request.reply()
        q = request.q
        names = [r for r in self.records if same_name(r.rname, q.qname)]
        for r in names:
            if q.qtype == QTYPE.ANY or r.rtype == q.qtype:
                reply.add_answer(r)
                if self.glue and r.rtype == QTYPE.SRV:
                    for a in self.records:
                        if a.rtype == QTYPE.A and same_name(a.rname, r.rdata.target):
                            reply.add_ar(a)
        if not names:
            reply.header.rcode = RCODE.NXDOMAIN
        return reply.pack()

    def on_question(self):
        data, peer = self.dns.recvfrom(4096)
        try:
            request = DNSRecord.parse(data)
        except Exception:
            emit("BAD", len(data), peer[0], peer[1])
            return
        q = request.q
        emit("Q", request.header.id, q.qname, q.qtype, q.qclass, peer[0], peer[1])
        if self.answering:
            self.dns.sendto(self.answer(request), peer)

    def send(self, from_addr, from_port, to_addr, to_port, payload):
        if from_addr == self.addr and from_port == self.port:
            self.dns.sendto(payload, (to_addr, to_port))
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((from_addr, from_port))
            s.sendto(payload, (to_addr, to_port))
            s.close()
        emit("SENT", len(payload))

    def command(self, text):
        word, _, rest = text.partition(" ")
        if word == "zone":
            self.records = RR.fromZone(rest) if rest.strip() else []
        elif word == "glue":
            self.glue = rest.strip() == "on"
        elif word == "answer":
            self.answering = rest.strip() == "on"
        elif word == "send":
            fa, fp, ta, tp, payload = rest.split()
            self.send(fa, int(fp), ta, int(tp), bytes.fromhex(payload))
        else:
            raise ValueError("unknown command " + word)

    def on_control(self):
        data, peer = self.control.recvfrom(65536)
        try:
            self.command(data.decode())
            reply = "OK"
        except Exception as e:  # the test reads the reason
            reply = "ERR " + str(e).replace("\n", " ")
        self.control.sendto(reply.encode(), peer)

    def run(self):
        parent = os.getppid()
        emit("READY", self.port, self.control.getsockname()[1])
        while os.getppid() == parent:
            ready, _, _ = select.select([self.dns, self.control], [], [], 1.0)
            if self.dns in ready:
                self.on_question()
            if self.control in ready:
                self.on_control()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--addr", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Server(args.addr, args.port).run()


if __name__ == "__main__":
    main()
