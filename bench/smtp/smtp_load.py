"""Load generator of the SMTP benchmarks: Python's smtplib clients in
separate processes, started together.

usage: smtp_load.py <port> <clients> <messages per client> <message bytes>
                    [--connection-per-message] [--per-session N] [--starttls]

Each client sends its messages over one connection, or a new connection
per message with --connection-per-message, or every N messages with
--per-session N. With --starttls each connection starts TLS first (the
server's certificate is not checked: the load is what is measured). Prints "elapsed <seconds>
messages <n> failed <n> cpu <seconds>": the time from the common start to
the last client done (process start-up is not counted), and the CPU time
the client processes used, start-up included.
"""
import multiprocessing as mp
import resource
import smtplib
import ssl
import sys
import time


def make_message(size):
    head = b"From: load@x.test\r\nTo: sink@y.test\r\nSubject: load\r\n\r\n"
    line = b"x" * 70 + b"\r\n"
    body = (line * (size // len(line) + 1))[: max(0, size - len(head) - 2)]
    return head + body + b"\r\n"


def client(port, count, size, per_session, starttls, barrier, results):
    msg = make_message(size)
    ctx = None
    if starttls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    failed = 0
    barrier.wait()
    s = None
    sent = 0
    for _ in range(count):
        try:
            if s is None:
                s = smtplib.SMTP("127.0.0.1", port, local_hostname="load.test")
                sent = 0
                if ctx is not None:
                    s.starttls(context=ctx)
            s.sendmail("load@x.test", ["sink@y.test"], msg)
        except (smtplib.SMTPException, OSError):
            failed += 1
            s = None
            continue
        sent += 1
        if per_session and sent == per_session:
            s.quit()
            s = None
    if s is not None:
        s.quit()
    results.put(failed)


def main():
    port, clients, count, size = (int(a) for a in sys.argv[1:5])
    opts = sys.argv[5:]
    per_session = 1 if "--connection-per-message" in opts else 0
    if "--per-session" in opts:
        per_session = int(opts[opts.index("--per-session") + 1])
    starttls = "--starttls" in opts
    barrier = mp.Barrier(clients + 1)
    results = mp.Queue()
    procs = [mp.Process(target=client,
                        args=(port, count, size, per_session, starttls, barrier, results))
             for _ in range(clients)]
    for p in procs:
        p.start()
    barrier.wait()
    t0 = time.monotonic()
    failed = sum(results.get() for _ in procs)
    elapsed = time.monotonic() - t0
    for p in procs:
        p.join()
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    print("elapsed %.6f messages %d failed %d cpu %.6f"
          % (elapsed, clients * count, failed, ru.ru_utime + ru.ru_stime), flush=True)


if __name__ == "__main__":
    main()
