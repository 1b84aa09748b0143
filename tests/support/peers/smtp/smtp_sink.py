"""The SMTP server of the e-mail tests (Debian's python3-aiosmtpd; see tests/support/smtp_sink.hpp).

usage: smtp_sink.py OUTDIR CERT KEY STARTTLS_PORT SMTPS_PORT USER PASSWORD

On 127.0.0.1 it listens twice: STARTTLS_PORT speaks plain SMTP and requires STARTTLS before AUTH and
MAIL; SMTPS_PORT speaks TLS from the first byte. Both require AUTH (PLAIN or LOGIN) with USER and
PASSWORD. Every accepted message is written to OUTDIR/<n>.eml exactly as received, and reported as
one JSON line on standard output; a first JSON line says when both ports are ready.
"""
import json
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

outdir, cert, key, starttls_port, smtps_port, user, password = sys.argv[1:8]
os.makedirs(outdir, exist_ok=True)
accepted = 0


class Handler:
    async def handle_DATA(self, server, session, envelope):
        global accepted
        accepted += 1
        path = os.path.join(outdir, "%d.eml" % accepted)
        with open(path, "wb") as f:
            f.write(envelope.original_content or envelope.content)
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        print(json.dumps({"file": path, "from": envelope.mail_from, "to": envelope.rcpt_tos,
                          "tls": session.ssl is not None, "auth": session.authenticated,
                          "login": login}), flush=True)
        return "250 OK queued as %d" % accepted


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)

starttls = Controller(Handler(), hostname="127.0.0.1", port=int(starttls_port), tls_context=context,
                      require_starttls=True, auth_require_tls=True,
                      authenticator=authenticate, auth_required=True)
# aiosmtpd does not count implicit TLS as TLS for auth_require_tls; the channel is encrypted anyway.
smtps = Controller(Handler(), hostname="127.0.0.1", port=int(smtps_port), ssl_context=context,
                   authenticator=authenticate, auth_required=True, auth_require_tls=False)
starttls.start()
smtps.start()
print(json.dumps({"ready": True, "starttls_port": int(starttls_port), "smtps_port": int(smtps_port)}), flush=True)


def stop(*_):
    starttls.stop()
    smtps.stop()
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
signal.pause()
