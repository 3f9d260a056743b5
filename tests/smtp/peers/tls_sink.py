"""An aiosmtpd next hop with STARTTLS and AUTH for the tests of the SMTP
engine's client side.

Options: --cert/--key (PEM) make it offer STARTTLS; --user/--password make
it offer AUTH (PLAIN and LOGIN; --no-plain leaves PLAIN out), inside TLS
only unless --auth-in-clear; --auth-fail sets the reply to wrong
credentials. --host is the address it listens on (default 127.0.0.1).

Prints "port <n>" once it listens, then per connection:
  "OPEN" when a client connects,
  "AUTH <mechanism> ok|fail" for each attempt,
  "MAIL tls=0|1 auth=<user>|-" for each MAIL,
  "MSG <sender> <recipient>,<recipient> <text> tls=0|1" for each message
  (the first three in hex),
  "CLOSED" when the connection ends.
Runs until SIGTERM.
"""
import argparse
import asyncio
import logging
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


def say(*words):
    print(*words, flush=True)


class Handler:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        user = session.auth_data.login.decode() if session.authenticated else "-"
        say("MAIL tls=%d auth=%s" % (session.ssl is not None, user))
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        content = envelope.original_content or b""
        say("MSG %s %s %s tls=%d" % (
            (envelope.mail_from or "").encode().hex() or "-",
            ",".join(r.encode().hex() for r in envelope.rcpt_tos),
            content.hex() or "-", session.ssl is not None))
        return "250 Message accepted for delivery"


class Server(SMTP):
    def connection_made(self, transport):
        # Called again when STARTTLS wraps the connection.
        if self._original_transport is None:
            say("OPEN")
        super().connection_made(transport)

    def connection_lost(self, error):
        say("CLOSED")
        super().connection_lost(error)


async def main():
    # Failed handshakes are what some tests are about: no tracebacks.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    warnings.simplefilter("ignore", DeprecationWarning)
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--no-plain", action="store_true")
    ap.add_argument("--auth-in-clear", action="store_true")
    ap.add_argument("--auth-fail", default="535 5.7.8 Authentication credentials invalid")
    args = ap.parse_args()

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login == args.user.encode() and
              auth_data.password == args.password.encode())
        say("AUTH %s %s" % (mechanism, "ok" if ok else "fail"))
        if ok:
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False, message=args.auth_fail)

    options = {}
    if args.user:
        options["authenticator"] = authenticator
        options["auth_require_tls"] = not args.auth_in_clear
        if args.no_plain:
            options["auth_exclude_mechanism"] = ["PLAIN"]

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: Server(Handler(), hostname="hop.test", decode_data=False,
                       enable_SMTPUTF8=False, tls_context=tls, **options),
        host=args.host, port=0)
    say("port %d" % server.sockets[0].getsockname()[1])
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
