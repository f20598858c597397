"""A local SMTP server for the mail tests (Debian's python3-aiosmtpd).

Listens on 127.0.0.1 on a free port and prints that port as the first line of
standard output. Modes: plain, starttls (STARTTLS offered, required before
AUTH) and tls (TLS from the first byte). AUTH PLAIN and LOGIN against one user
and password; --mechanisms narrows what is announced ("none" announces no
AUTH at all). Every message is saved as msg-N.eml in --out, every sign-in
attempt appended to auth.log there ("MECHANISM user ok|denied").
--silent-after-refusal makes the server answer nothing more on a connection
once it has refused a sign-in, as a server that drops a refused client
without closing does. Ends when standard input closes or on SIGTERM.

`smtp_server.py parse FILE` prints a received message as JSON instead: the
decoded From, To and Subject, the raw header lines, the text part and each
attachment (name, type, and the path of its decoded bytes, written next to FILE).
"""
import argparse
import asyncio
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def parse(path):
    import email
    import email.policy
    import json
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    out = {
        "from": str(message["From"]),
        "to": str(message["To"]),
        "subject": str(message["Subject"]),
        "raw_headers": [f"{k}: {v}" for k, v in message.raw_items()],
        "content_type": message.get_content_type(),
        "text": None,
        "attachments": [],
    }
    for n, part in enumerate(message.walk()):
        if part.is_multipart():
            continue
        if part.get_filename():
            target = f"{path}.part{n}"
            with open(target, "wb") as f:
                f.write(part.get_payload(decode=True))
            out["attachments"].append(
                {"filename": part.get_filename(), "content_type": part.get_content_type(), "path": target})
        elif part.get_content_type() == "text/plain" and out["text"] is None:
            out["text"] = part.get_content()
    print(json.dumps(out))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "parse":
        parse(sys.argv[2])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["plain", "starttls", "tls"], required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--mechanisms", default="PLAIN,LOGIN")
    parser.add_argument("--offer-starttls", action="store_true", help="plain mode: announce STARTTLS too")
    parser.add_argument("--silent-after-refusal", action="store_true")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    announced = [] if args.mechanisms == "none" else args.mechanisms.split(",")
    excluded = [m for m in ("PLAIN", "LOGIN") if m not in announced]
    counter = {"messages": 0}

    def log_auth(line):
        with open(os.path.join(args.out, "auth.log"), "a") as f:
            f.write(line + "\n")

    def authenticator(server, session, envelope, mechanism, auth_data):
        user = auth_data.login.decode() if isinstance(auth_data.login, bytes) else str(auth_data.login)
        password = auth_data.password.decode() if isinstance(auth_data.password, bytes) else str(auth_data.password)
        ok = user == args.user and password == args.password
        log_auth(f"{mechanism} {user} {'ok' if ok else 'denied'}")
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if args.mechanisms == "none":
                responses = [r for r in responses if not r.startswith("250-AUTH")]
            return responses

        async def handle_DATA(self, server, session, envelope):
            counter["messages"] += 1
            path = os.path.join(args.out, f"msg-{counter['messages']}.eml")
            with open(path + ".part", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            os.rename(path + ".part", path)
            return "250 OK"

    class Server(SMTP):
        async def push(self, status):
            if getattr(self, "gone_quiet", False):
                return
            await super().push(status)
            text = status.decode() if isinstance(status, bytes) else status
            if args.silent_after_refusal and text.startswith("535"):
                self.gone_quiet = True

    def factory():
        kwargs = dict(
            hostname="tolvka-test-smtp",
            authenticator=authenticator,
            auth_require_tls=args.mode == "starttls",
            auth_exclude_mechanism=excluded,
            decode_data=False,
        )
        if args.mode == "starttls" or (args.mode == "plain" and args.offer_starttls):
            kwargs["tls_context"] = context
            kwargs["require_starttls"] = args.mode == "starttls"
        return Server(Handler(), **kwargs)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", 0, ssl=context if args.mode == "tls" else None))
    print(server.sockets[0].getsockname()[1], flush=True)

    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_reader(sys.stdin.fileno(), lambda: loop.stop() if not os.read(sys.stdin.fileno(), 1024) else None)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
