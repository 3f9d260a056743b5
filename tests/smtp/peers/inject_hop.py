"""A next hop for one connection that answers STARTTLS with its 220 and, in
the same packet, a forged reply ("554 5.0.0 injected before TLS"), as an
attacker on the path could; then it makes the TLS handshake and takes one
message inside it.

With "stall" after the key file it instead answers STARTTLS with a plain
220 and then says nothing until the client goes (a handshake that never
ends).

Usage: inject_hop.py <cert.pem> <key.pem> [stall]. Prints "port <n>" once it
listens, "MSG <text in hex>" when it took a message, and "CLOSED" at the
end.
"""
import socket
import ssl
import sys


def say(*words):
    print(*words, flush=True)


def plain_line(conn):
    # One byte at a time, so that nothing after the line is taken from the
    # socket before the handshake.
    line = b""
    while not line.endswith(b"\n"):
        c = conn.recv(1)
        if not c:
            break
        line += c
    return line


def main():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    say("port %d" % lsock.getsockname()[1])
    conn, _ = lsock.accept()
    conn.sendall(b"220 hop.test\r\n")
    plain_line(conn)  # EHLO
    conn.sendall(b"250-hop.test\r\n250 STARTTLS\r\n")
    stall = len(sys.argv) > 3 and sys.argv[3] == "stall"
    starttls = plain_line(conn).strip().upper() == b"STARTTLS"
    if starttls and stall:
        conn.sendall(b"220 Go ahead\r\n")
        while conn.recv(4096):
            pass
    elif starttls:
        conn.sendall(b"220 Go ahead\r\n554 5.0.0 injected before TLS\r\n")
        tls = ctx.wrap_socket(conn, server_side=True)
        f = tls.makefile("rb")
        while True:
            line = f.readline()
            if not line:
                break
            verb = line[:4].upper()
            if verb == b"EHLO":
                tls.sendall(b"250-hop.test\r\n250 8BITMIME\r\n")
            elif verb in (b"MAIL", b"RCPT"):
                tls.sendall(b"250 OK\r\n")
            elif verb == b"DATA":
                tls.sendall(b"354 Go on\r\n")
                text = b""
                while True:
                    l = f.readline()
                    if not l or l == b".\r\n":
                        break
                    text += l
                say("MSG %s" % (text.hex() or "-"))
                tls.sendall(b"250 Taken\r\n")
            elif verb == b"QUIT":
                tls.sendall(b"221 Bye\r\n")
                break
            else:
                tls.sendall(b"500 What\r\n")
    say("CLOSED")


if __name__ == "__main__":
    main()
