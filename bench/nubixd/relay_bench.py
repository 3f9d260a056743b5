#!/usr/bin/env python3
"""nubixd as a relay next to Postfix, measured in the same run.

Each server takes mail on a loopback port and relays it to its own
smtp-sink (Postfix's test server, which holds nothing). The load is
smtp-source (also from Postfix): --sessions parallel sessions, each sending
--messages messages of --size bytes over one connection (-d). Measured per
server:
  accepted msgs/s   all messages / time until smtp-source got the last 250
  end-to-end msgs/s all messages / time from the start of the load until the
                    sink held the last one
  p50 / p99 latency of a probe client (Python smtplib, one message at a
                    time, MAIL to the reply to the end of data) that runs
                    beside the load
  lost              messages the sink never got (load and probe)
  disk              bytes under the server's state (nubixd: its state
                    directory; Postfix: its queue directory) once the sink
                    held everything
and the ratios nubixd / Postfix.

nubixd runs with its defaults (berkeleydb store, relay_connections 4) and
relay_host set. Postfix runs from a configuration directory of its own:
Debian's packaged main.cf and master.cf with what an instance on loopback ports
needs (ports, queue and data directories, relayhost, mynetworks, no local
delivery); everything else, the process limits and chroot included, stays
as packaged. Both write to the same disk ($TMPDIR, default /tmp).

  relay_bench.py --nubixd build/release/nubixd/nubixd [--messages 20000]
"""
import argparse
import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, secs=30):
    end = time.time() + secs
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def du(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_blocks * 512
            except OSError:
                pass
    return total


class Sink:
    """smtp-sink with its running counter read back."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["smtp-sink", "-u", "nobody", "-c", "127.0.0.1:%d" % self.port, "1024"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.count = 0
        self.when = {}
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        if not wait_port(self.port):
            raise RuntimeError("smtp-sink did not start")

    def _read(self):
        buf = b""
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            buf += chunk
            parts = buf.split(b"\r")
            buf = parts[-1]
            for p in parts[:-1]:
                m = re.search(rb"mesg=(\d+)", p)
                if m:
                    with self.lock:
                        self.count = int(m.group(1))
                        self.last = time.time()

    def wait_for(self, n, secs):
        end = time.time() + secs
        while time.time() < end:
            with self.lock:
                if self.count >= n:
                    return self.last
            time.sleep(0.01)
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Nubixd:
    name = "nubixd"

    def __init__(self, binary, work, sink_port):
        self.dir = os.path.join(work, "nubixd")
        os.makedirs(self.dir)
        self.port = free_port()
        conf = os.path.join(self.dir, "nubixd.conf")
        with open(conf, "w") as f:
            f.write("dir=%s/state\nlisten_port=%d\nrelay_host=127.0.0.1\nrelay_port=%d\n"
                    % (self.dir, self.port, sink_port))
        with open(os.path.join(self.dir, "rules"), "w") as f:
            f.write("* notice\n")
        with open(conf, "a") as f:
            f.write("rules=%s/rules\n" % self.dir)
        self.proc = subprocess.Popen([binary, "-c", conf, "-o", os.path.join(self.dir, "log")])
        if not wait_port(self.port):
            raise RuntimeError("nubixd did not start")

    def state(self):
        return os.path.join(self.dir, "state")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Postfix:
    name = "postfix"

    def __init__(self, work, sink_port):
        self.dir = os.path.join(work, "postfix")
        self.conf = os.path.join(self.dir, "conf")
        self.queue = os.path.join(self.dir, "queue")
        data = os.path.join(self.dir, "data")
        os.makedirs(self.conf)
        os.makedirs(data)
        os.makedirs(self.queue)
        shutil.chown(data, "postfix", "postfix")
        self.port = free_port()
        shutil.copy("/usr/share/postfix/main.cf.debian", os.path.join(self.conf, "main.cf"))
        shutil.copy("/usr/share/postfix/master.cf.dist", os.path.join(self.conf, "master.cf"))
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue,
            "data_directory": data,
            "myhostname": "bench.localdomain",
            "mydestination": "",
            "local_transport": "error:no local delivery",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "relayhost": "[127.0.0.1]:%d" % sink_port,
            "maillog_file": os.path.join(self.dir, "maillog"),
            "maillog_file_prefixes": self.dir,
        }
        args = ["postconf", "-c", self.conf, "-e"] + ["%s=%s" % kv for kv in settings.items()]
        subprocess.check_call(args)
        # The SMTP service on our port instead of 25; postlogd for the log file.
        subprocess.check_call(["postconf", "-c", self.conf, "-M#", "smtp/inet"])
        subprocess.check_call(["postconf", "-c", self.conf, "-M",
                               "127.0.0.1:%d/inet=127.0.0.1:%d inet n - y - - smtpd"
                               % (self.port, self.port)])
        # The queue directory's chroot needs what Debian's start script copies.
        for f in ["etc/services", "etc/resolv.conf", "etc/hosts", "etc/nsswitch.conf",
                  "etc/localtime", "etc/host.conf"]:
            src = "/" + f
            if os.path.exists(src):
                os.makedirs(os.path.join(self.queue, os.path.dirname(f)), exist_ok=True)
                shutil.copy(src, os.path.join(self.queue, f))
        subprocess.check_call(["postfix", "-c", self.conf, "check"])
        subprocess.check_call(["postfix", "-c", self.conf, "start"])
        if not wait_port(self.port):
            raise RuntimeError("postfix did not start")

    def state(self):
        return self.queue

    def stop(self):
        subprocess.call(["postfix", "-c", self.conf, "stop"])


def probe(port, stop, lat, size):
    body = "Subject: probe\r\n\r\n" + ("p" * 76 + "\r\n") * (size // 78)
    try:
        s = smtplib.SMTP("127.0.0.1", port, timeout=60)
        s.ehlo("probe.test")
        while not stop.is_set():
            t = time.time()
            s.sendmail("probe@bench.test", ["probe@sink.test"], body)
            lat.append(time.time() - t)
        s.quit()
    except (OSError, smtplib.SMTPException) as e:
        print("probe: %s" % e, file=sys.stderr)


def pct(xs, p):
    if not xs:
        return float("nan")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def run(server_cls, args, work, binary=None):
    sink = Sink()
    server = server_cls(binary, work, sink.port) if binary else server_cls(work, sink.port)
    total = args.sessions * args.messages
    lat, stop = [], threading.Event()
    t0 = time.time()
    th = threading.Thread(target=probe, args=(server.port, stop, lat, args.size))
    th.start()
    src = subprocess.run(["smtp-source", "-s", str(args.sessions), "-m", str(total),
                          "-l", str(args.size), "-d", "-f", "load@bench.test",
                          "-t", "rcpt@sink.test", "127.0.0.1:%d" % server.port],
                         capture_output=True, text=True)
    t_acc = time.time()
    stop.set()
    th.join()
    expected = total + len(lat)
    last = sink.wait_for(expected, args.timeout)
    r = {"name": server.name, "total": total, "probe": len(lat),
         "acc": total / (t_acc - t0), "p50": pct(lat, 0.5) * 1000, "p99": pct(lat, 0.99) * 1000,
         "src_rc": src.returncode, "src_err": src.stderr.strip()[-300:]}
    with sink.lock:
        got = sink.count
    r["lost"] = expected - got
    r["e2e"] = total / (last - t0) if last else float("nan")
    time.sleep(1)
    r["disk"] = du(server.state())
    server.stop()
    sink.stop()
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--nubixd", required=True)
    ap.add_argument("--sessions", type=int, default=8)
    ap.add_argument("--messages", type=int, default=20000, help="per session")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--timeout", type=int, default=1800, help="seconds for the sink to get all")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="relaybench.")
    os.chmod(work, 0o755)
    try:
        res = [run(Nubixd, args, work, os.path.abspath(args.nubixd)), run(Postfix, args, work)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d sessions x %d messages of %d bytes, relayed to smtp-sink"
          % (args.sessions, args.messages, args.size))
    for r in res:
        print("%-8s accepted %8.0f msgs/s  end-to-end %8.0f msgs/s  probe p50 %7.2f ms  "
              "p99 %7.2f ms (%d probes)  lost %d  disk after %d messages %.1f MiB"
              % (r["name"], r["acc"], r["e2e"], r["p50"], r["p99"], r["probe"], r["lost"],
                 r["total"] + r["probe"], r["disk"] / 1048576.0))
        if r["src_rc"] != 0:
            print("%-8s smtp-source exit %d: %s" % (r["name"], r["src_rc"], r["src_err"]))
    n, p = res
    print("ratio nubixd/postfix: accepted %.2fx (goal 5x), end-to-end %.2fx (goal 2x)"
          % (n["acc"] / p["acc"], n["e2e"] / p["e2e"]))
    return 0 if n["lost"] == 0 and p["lost"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
