"""Python's smtplib as a client of the engine's server side.

usage: smtplib_client.py <port> several|pipeline

several: two messages on one connection, the first to three recipients,
with a line that begins with a dot and 8-bit text.
pipeline: MAIL, two RCPTs and DATA written at once, then their replies read.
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


if __name__ == "__main__":
    {"several": several, "pipeline": pipeline}[sys.argv[2]](int(sys.argv[1]))
