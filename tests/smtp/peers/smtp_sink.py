"""An aiosmtpd server on 127.0.0.1 for the tests and benchmarks of the SMTP
engine's client side.

Prints "port <n>" once it listens, then one line per message it took:
"MSG <sender> <recipient>,<recipient> <text>", each field in hex (the text
exactly as aiosmtpd handed it over). With --quiet nothing is printed per
message (the do-nothing server of the benchmarks). A recipient whose local
part is "nobody" is refused with 550. Runs until SIGTERM.
"""
import argparse
import asyncio
import signal
import sys

from aiosmtpd.smtp import SMTP


class Sink:
    def __init__(self, quiet):
        self.quiet = quiet

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@")[0] == "nobody":
            return "550 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if not self.quiet:
            content = envelope.original_content or b""
            print("MSG %s %s %s" % (
                (envelope.mail_from or "").encode().hex() or "-",
                ",".join(r.encode().hex() for r in envelope.rcpt_tos),
                content.hex() or "-"), flush=True)
        return "250 Message accepted for delivery"


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()
    loop = asyncio.get_running_loop()
    handler = Sink(args.quiet)
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="sink.test", decode_data=False, enable_SMTPUTF8=False),
        host="127.0.0.1", port=0)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
