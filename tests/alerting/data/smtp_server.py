# A real SMTP server for the alerting tests, on Debian's python3-aiosmtpd:
# plain SMTP, SMTP with STARTTLS, or TLS from the first byte, PLAIN/LOGIN
# authentication with one user, and scripted faults (no AUTH offered, a
# refusal after the data, a command never answered). Every accepted mail is
# appended as one JSON line to the --mails file. Listens on 127.0.0.1 at a
# port of the kernel's choice, which it writes into the --ready file ("ready
# <port>") once it accepts connections; the test stops it with SIGTERM.
import argparse
import asyncio
import json
import os
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["plain", "starttls", "tls"], required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--mails", required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--no-auth", action="store_true")
    ap.add_argument("--reject-data", default="")
    ap.add_argument("--hang-at", default="")
    a = ap.parse_args()

    lock = threading.Lock()

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if a.no_auth:
                responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
            return responses

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            if a.hang_at == "MAIL":
                await asyncio.sleep(3600)
            envelope.mail_from = address
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if a.hang_at == "DATA":
                await asyncio.sleep(3600)
            if a.reject_data:
                return a.reject_data
            login = session.auth_data.login.decode() if session.auth_data else ""
            data = envelope.original_content.decode("utf-8", "replace")
            with lock:
                with open(a.mails, "a") as f:
                    f.write(json.dumps({"from": envelope.mail_from, "rcpts": envelope.rcpt_tos,
                                        "data": data, "login": login}) + "\n")
            return "250 Message accepted for delivery"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login.decode() == a.user and auth_data.password.decode() == a.password
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

    kwargs = {
        "authenticator": authenticator,
        "auth_require_tls": False,
        "auth_required": False,
        "hostname": "localhost",
    }
    if a.mode == "starttls":
        kwargs["tls_context"] = ctx
        kwargs["require_starttls"] = False

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    class Server(Controller):
        def factory(self):
            return SMTP(self.handler, **kwargs)

        def _create_server(self):
            return self.loop.create_server(self._factory_invoker, sock=listener, ssl=self.ssl_context)

    # Generous: a loaded machine may take long to start the server thread.
    ctl = Server(Handler(), hostname="127.0.0.1", port=listener.getsockname()[1],
                 ssl_context=ctx if a.mode == "tls" else None, ready_timeout=60)
    ctl.start()
    with open(a.ready + ".tmp", "w") as f:
        f.write("ready %d\n" % listener.getsockname()[1])
    os.rename(a.ready + ".tmp", a.ready)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    # A handler may be asleep in a scripted hang: give the stop a moment, then leave.
    stopper = threading.Thread(target=lambda: ctl.stop(no_assert=True), daemon=True)
    stopper.start()
    stopper.join(1.0)
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
