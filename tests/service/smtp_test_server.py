#!/usr/bin/python3
"""An SMTP server on loopback for the mailer's tests.

Listens on a port that the system chooses and reports what happens as JSON lines on stdout:
{"event": "ready", "port": P} first, then "connect", "auth", "message", "quit" and
"disconnect" events. Plain, STARTTLS or implicit TLS; optional authentication with LOGIN,
PLAIN and CRAM-MD5; refused recipients; a silent server that accepts connections and never
answers, or one whose greeting never ends.
"""

import argparse
import asyncio
import hashlib
import hmac
import json
import logging
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def uses_tls(server):
    transport = server.transport
    return transport is not None and transport.get_extra_info("ssl_object") is not None


class Handler:
    def __init__(self, args):
        self.args = args
        self.attempts = {}

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.attempts[address] = self.attempts.get(address, 0) + 1
        flaky = address in self.args.refuse_every_other and self.attempts[address] % 2 == 1
        if address in self.args.refuse or flaky:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        emit(event="message", sender=envelope.mail_from, recipients=envelope.rcpt_tos,
             data=envelope.original_content.decode("utf-8", "surrogateescape"),
             tls=uses_tls(server), authenticated=bool(session.authenticated))
        return "250 Message accepted for delivery"

    # CRAM-MD5 (RFC 2195): the reply is the user name, a blank and the HMAC-MD5 of the
    # challenge in lower-case hexadecimal.
    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%s@localhost>" % os.urandom(8).hex()).encode()
        reply = await server.challenge_auth(challenge)
        if reply is MISSING:
            return AuthResult(success=False)
        user, _, digest = reply.decode("utf-8", "replace").rpartition(" ")
        expected = hmac.new(self.args.password.encode(), challenge, hashlib.md5).hexdigest()
        ok = user == self.args.user and hmac.compare_digest(digest, expected)
        emit(event="auth", mechanism="CRAM-MD5", login=user, ok=ok, tls=uses_tls(server))
        return AuthResult(success=ok, handled=False, auth_data=user.encode())


class Server(SMTP):
    stall_quit = False

    def connection_made(self, transport):
        first = self.transport is None
        super().connection_made(transport)
        if first:
            emit(event="connect")

    def connection_lost(self, error):
        emit(event="disconnect")
        super().connection_lost(error)

    async def smtp_QUIT(self, arg):
        emit(event="quit")
        if self.stall_quit:
            await asyncio.Event().wait()  # never answers the QUIT
        await super().smtp_QUIT(arg)


def tls_context(args):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "tls", "silent", "flood"], default="plain")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--auth", default="", help="offered mechanisms, comma-separated")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--stall-quit", action="store_true", help="never answers QUIT")
    parser.add_argument("--refuse-every-other", action="append", default=[],
                        help="refuses the 1st, 3rd, 5th... RCPT of this address")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    if args.mode == "silent":
        async def accept(reader, writer):
            emit(event="connect")
            await reader.read()  # never answers; waits for the peer to go
            emit(event="disconnect")
            writer.close()
        server = loop.run_until_complete(asyncio.start_server(accept, args.host, 0))
    elif args.mode == "flood":
        async def flood(reader, writer):
            emit(event="connect")
            try:
                while True:  # a greeting that never ends
                    writer.write(b"220-" + b"x" * 1000 + b"\r\n")
                    await writer.drain()
            except ConnectionError:
                emit(event="disconnect")
        server = loop.run_until_complete(asyncio.start_server(flood, args.host, 0))
    else:
        offered = [m for m in args.auth.split(",") if m]

        def authenticator(server, session, envelope, mechanism, data):
            ok = data.login.decode() == args.user and data.password.decode() == args.password
            emit(event="auth", mechanism=mechanism, login=data.login.decode(), ok=ok,
                 tls=uses_tls(server))
            return AuthResult(success=ok, handled=False, auth_data=data.login)

        kwargs = dict(hostname="localhost", ident="Lumora test SMTP")
        if offered:
            kwargs.update(authenticator=authenticator, auth_required=True, auth_require_tls=False,
                          auth_exclude_mechanism=[m for m in ("LOGIN", "PLAIN", "CRAM-MD5")
                                                  if m not in offered])
        if args.mode == "starttls":
            kwargs["tls_context"] = tls_context(args)
        handler = Handler(args)
        Server.stall_quit = args.stall_quit

        def factory():
            return Server(handler, loop=loop, **kwargs)

        ssl_context = tls_context(args) if args.mode == "tls" else None
        server = loop.run_until_complete(loop.create_server(factory, args.host, 0, ssl=ssl_context))

    emit(event="ready", port=server.sockets[0].getsockname()[1])
    loop.run_forever()


if __name__ == "__main__":
    main()
