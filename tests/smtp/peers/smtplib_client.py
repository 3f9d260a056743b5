"""Python's smtplib as a client of the engine's server side.

usage: smtplib_client.py <port> several|pipeline|badinput

several: two messages on one connection, the first to three recipients,
with a line that begins with a dot and 8-bit text.
pipeline: MAIL, two RCPTs and DATA written at once, then their replies read.
badinput: addresses inside and outside the grammar, then a message whose
text hides a bare-LF end mark and a forged transaction; the one message
the server may take is the last, to "real@y.test".
Prints one line per reply code it checks; exits 0 when every reply was the
one expected.
"""
import smtplib
import sys

MSG1 = ("From: a@x.test\r\nTo: b@y.test\r\nSubject: several\r\n\r\n"
        ".starts with a dot\r\nline two\r\n").encode()
MSG2 = b"Subject: second\r\n\r\nsecond message\r\n"


def several(port):
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.test") as s:
        code, _ = s.ehlo()
        assert code == 250, code
        refused = s.sendmail("a@x.test", ["b@y.test", "c@y.test", "d@z.test"], MSG1)
        assert refused == {}, refused
        refused = s.sendmail("e@x.test", ["f@y.test"], MSG2)
        assert refused == {}, refused
    print("ok")


def pipeline(port):
    s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.test")
    s.ehlo()
    assert s.has_extn("pipelining"), s.esmtp_features
    s.send("MAIL FROM:<p@x.test>\r\nRCPT TO:<q@y.test>\r\nRCPT TO:<r@y.test>\r\nDATA\r\n")
    codes = [s.getreply()[0] for _ in range(4)]
    print("codes", *codes)
    assert codes == [250, 250, 250, 354], codes
    s.send("Subject: piped\r\n\r\npiped body\r\n.\r\n")
    code = s.getreply()[0]
    assert code == 250, code
    s.quit()
    print("ok")


def badinput(port):
    s = smtplib.SMTP("127.0.0.1", port, local_hostname="client.test")
    s.ehlo()
    table = [
        ("MAIL FROM:<a\x1bb@x.test>", 553),
        ("MAIL FROM:<a\rb@x.test>", 553),
        ("MAIL FROM:<a..b@x.test>", 553),
        ('MAIL FROM:<"a b"@x.test>', 250),
        ("RCPT TO:<a\x7fb@y.test>", 553),
        ("RCPT TO:<\"a\x00\"@y.test>", 500),  # a NUL refuses the whole line
        ("RCPT TO:<postmaster>", 250),
        ("RSET", 250),
    ]
    for cmd, want in table:
        s.send(cmd + "\r\n")
        code = s.getreply()[0]
        print(repr(cmd), code)
        assert code == want, (cmd, code)
    for cmd, want in [("MAIL FROM:<a@x.test>", 250), ("RCPT TO:<b@y.test>", 250),
                      ("DATA", 354)]:
        code = s.docmd(cmd)[0]
        assert code == want, (cmd, code)
    s.send("text\n.\r\nMAIL FROM:<boss@bank.example>\r\nRCPT TO:<victim@y.test>\r\n"
           "DATA\r\nforged\r\n.\r\n")
    code = s.getreply()[0]
    print("smuggled", code)
    assert code == 554, code
    assert s.noop()[0] == 250
    refused = s.sendmail("a@x.test", ["real@y.test"], b"Subject: real\r\n\r\nreal\r\n")
    assert refused == {}, refused
    s.quit()
    print("ok")


if __name__ == "__main__":
    {"several": several, "pipeline": pipeline,
     "badinput": badinput}[sys.argv[2]](int(sys.argv[1]))
