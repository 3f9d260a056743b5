"""A next hop for nubixd: an aiosmtpd server on 127.0.0.1 that writes every
message it takes to a file of its own in --dir (<n>.eml, written to
<n>.tmp, with --fsync synced, then renamed), so that a message counts as
taken only once it is stored, as nubixd does it.

A recipient whose local part is "nobody" is refused for good (550), so that
a sender's bounce can be shown.

Prints "port <n>" once it listens (--port 0 lets the system choose) and, with
--verbose, one line per message. Runs until SIGTERM or SIGINT.
"""
import argparse
import asyncio
import itertools
import os
import signal

from aiosmtpd.smtp import SMTP


class FileHandler:
    def __init__(self, directory, fsync, verbose):
        self.directory = directory
        self.fsync = fsync
        self.verbose = verbose
        self.seq = itertools.count(1)

    def store(self, data):
        n = next(self.seq)
        tmp = os.path.join(self.directory, "%d.tmp" % n)
        with open(tmp, "wb") as f:
            f.write(data)
            if self.fsync:
                f.flush()
                os.fsync(f.fileno())
        os.rename(tmp, os.path.join(self.directory, "%d.eml" % n))
        return n

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("nobody@"):
            return "550 5.1.1 <%s>: no such user here" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        n = self.store(envelope.original_content or b"")
        if self.verbose:
            print("message %d from %s to %s, %d bytes" % (
                n, envelope.mail_from, ",".join(envelope.rcpt_tos),
                len(envelope.original_content or b"")), flush=True)
        return "250 Message accepted for delivery"


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--fsync", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    loop = asyncio.get_running_loop()
    handler = FileHandler(args.dir, args.fsync, args.verbose)
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="sink.test", decode_data=False, enable_SMTPUTF8=False),
        host="127.0.0.1", port=args.port)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
