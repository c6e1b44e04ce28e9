#!/usr/bin/python3
"""A stand-in for the driver side's assistant server, for the tests of the
driver link and of the assistant bridge (ts_driver_side.h runs it).

A real websocket server (python3-websockets) on 127.0.0.1 that answers the
link's START and STOP requests the way its --mode says. It reports on
standard output, one line per event, flushed at once:

  PORT <n>                 listening (first line)
  OPEN <path>              a websocket handshake completed
  RECV <text>              a text message arrived
  SENT <id>                an answer went out (the id it answers)
  CLOSED <code> <reason>   a connection ended

It ends on SIGTERM, and by itself when the test that started it has gone,
so it never outlives the test.
"""

import argparse
import asyncio
import json
import logging
import os
import signal
import ssl

import websockets

STATUS_NAMES = {
    0: "SUCCESS",
    1: "ERROR_INVALID_MESSAGE",
    2: "ERROR_UNSUPPORTED_OPERATION",
    3: "ERROR_UNSUPPORTED_TYPE",
    4: "ERROR_INTERNAL_ERROR",
    5: "ERROR_INVALID_FORMAT",
    6: "ERROR_INVALID_DATA",
}

TLS_VERSIONS = {
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}


def emit(*words):
    print(" ".join(str(w) for w in words), flush=True)


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    # right: the answer the link expects; wrong-id, wrong-op: one member
    # changed; noise: a REQUEST-type message and a text that is not JSON,
    # both with the request's id, before the answer; silent: no answer;
    # close: every connection is closed right after its handshake.
    p.add_argument("--mode", default="right",
                   choices=["right", "wrong-id", "wrong-op", "noise", "silent", "close"])
    p.add_argument("--status", type=int, default=0)
    p.add_argument("--error-msg", default=None)
    p.add_argument("--hold-first", action="store_true",
                   help="the first answer of each connection goes out only when the "
                        "next request arrives, just before that one's answer")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--max-tls", choices=sorted(TLS_VERSIONS))
    return p.parse_args()


def answer_to(request, args):
    operation = request.get("operation")
    request_id = request.get("id")
    if args.mode == "wrong-id":
        request_id = str(request_id) + "0"
    if args.mode == "wrong-op":
        operation = "STOP" if operation == "START" else "START"
    status = {"statusCode": args.status, "statusMsg": STATUS_NAMES.get(args.status, "?")}
    if args.error_msg is not None:
        status["errorMsg"] = args.error_msg
    return json.dumps({"type": "RESPONSE", "operation": operation, "id": request_id,
                       "requestStatus": status})


async def reply(ws, text, args):
    try:
        request = json.loads(text)
        if args.mode == "silent":
            return
        if args.mode == "noise":
            await ws.send(json.dumps({"type": "REQUEST", "operation": request.get("operation"),
                                      "id": request.get("id")}))
            await ws.send('{"type": "RESPONSE", "id": "%s"' % request.get("id"))
            await asyncio.sleep(0.2)
        await ws.send(answer_to(request, args))
        emit("SENT", request.get("id"))
    except (websockets.ConnectionClosed, ValueError):
        pass


def handler_for(args):
    async def handler(ws, path=None):
        emit("OPEN", ws.path)
        if args.mode == "close":
            await ws.close()
        else:
            first = True
            held = None
            try:
                async for text in ws:
                    emit("RECV", text)
                    if first and args.hold_first:
                        held = text
                    else:
                        if held is not None:
                            # Sent before the next answer is begun: it is on
                            # the wire first.
                            await reply(ws, held, args)
                            held = None
                        # Each answer on its own task, so that a slow one holds up no other.
                        asyncio.get_running_loop().create_task(reply(ws, text, args))
                    first = False
            except websockets.ConnectionClosed:
                pass
        emit("CLOSED", ws.close_code, ws.close_reason)
    return handler


def tls_context(args):
    if not args.cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.max_tls:
        version = TLS_VERSIONS[args.max_tls]
        context.maximum_version = version
        if version < ssl.TLSVersion.TLSv1_2:
            # The system's policy refuses old versions outright; let this
            # server offer one, so that the client's own minimum is what refuses.
            context.minimum_version = version
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
    return context


async def main():
    args = parse_args()
    # Refused handshakes are what some tests are about; no tracebacks for them.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    parent = os.getppid()
    async with websockets.serve(handler_for(args), "127.0.0.1", args.port,
                                ssl=tls_context(args)) as server:
        emit("PORT", server.sockets[0].getsockname()[1])
        while not stop.done() and os.getppid() == parent:
            await asyncio.wait([stop], timeout=0.2)


if __name__ == "__main__":
    asyncio.run(main())
