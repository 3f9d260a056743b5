"""Python's smtplib over STARTTLS with AUTH, as a client of the engine's
server side.

usage: smtplib_tls_client.py <port> <ca file> <user> <password> plain|login

Verifies the server's certificate against the CA file for "localhost",
greets again after STARTTLS, authenticates with the mechanism given and
sends one message. Prints "ok", or the failure; exits 0 only on success.
"""
import smtplib
import ssl
import sys

MSG = b"Subject: over tls\r\n\r\nsent over TLS\r\n"


def main():
    port, ca, user, password, mech = sys.argv[1:6]
    ctx = ssl.create_default_context(cafile=ca)
    with smtplib.SMTP("localhost", int(port), local_hostname="client.test") as s:
        s.ehlo()
        assert s.has_extn("starttls"), s.esmtp_features
        assert not s.has_extn("auth"), "AUTH offered before TLS"
        s.starttls(context=ctx)
        s.ehlo()
        assert "plain" in s.esmtp_features.get("auth", "").lower().split(), s.esmtp_features
        assert not s.has_extn("starttls"), "STARTTLS offered inside TLS"
        s.user, s.password = user, password
        auth = s.auth_plain if mech == "plain" else s.auth_login
        code, text = s.auth(mech.upper(), auth, initial_response_ok=(mech == "plain"))
        assert code == 235, (code, text)
        refused = s.sendmail("a@x.test", ["b@y.test"], MSG)
        assert refused == {}, refused
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test prints what went wrong
        print("failed:", repr(e))
        sys.exit(1)
