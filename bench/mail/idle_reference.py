#!/usr/bin/env python3
"""A bare IMAP IDLE watcher, the reference for the round-trip phase.

Sends `count` messages, one every `every` seconds, through the SMTP server to
a mailbox it watches with IDLE, and prints for each the wall-clock time
(local time, as in the mail server's log, with milliseconds) at which the server's EXISTS notice arrived:
"<n> <HH:MM:SS.mmm>". What the server itself takes to tell an IDLE client
about a delivery is then known apart from what mailgauge adds.

  idle_reference.py SMTP_PORT IMAP_PORT USER PASSWORD DOMAIN COUNT EVERY
"""
import datetime
import smtplib
import socket
import sys
import time


def main():
    smtp_port, imap_port, user, password, domain, count, every = sys.argv[1:8]
    imap = socket.create_connection(("127.0.0.1", int(imap_port)), timeout=60)
    reader = imap.makefile("rb")

    def line():
        text = reader.readline()
        if not text:
            raise SystemExit("idle_reference: the IMAP server closed the connection")
        return text.decode(errors="replace").rstrip("\r\n")

    def command(tag, text):
        imap.sendall(f"{tag} {text}\r\n".encode())
        while True:
            answer = line()
            if answer.startswith(tag + " "):
                if not answer.startswith(tag + " OK"):
                    raise SystemExit(f"idle_reference: {text.split()[0]}: {answer}")
                return

    line()  # greeting
    command("a", f'LOGIN {user} "{password}"')
    command("b", "SELECT INBOX")
    for n in range(1, int(count) + 1):
        started = time.monotonic()
        imap.sendall(b"c IDLE\r\n")
        line()  # "+ idling"
        with smtplib.SMTP("127.0.0.1", int(smtp_port), timeout=30) as smtp:
            smtp.sendmail(f"reference@{domain}", [f"{user}@{domain}"],
                          f"Subject: reference {n}\r\n\r\nbody\r\n")
        while not line().endswith(" EXISTS"):
            pass
        now = datetime.datetime.now()
        print(n, now.strftime("%H:%M:%S.%f")[:-3], flush=True)
        imap.sendall(b"DONE\r\n")
        while not line().startswith("c "):
            pass
        time.sleep(max(0.0, float(every) - (time.monotonic() - started)))
    command("d", "LOGOUT")


if __name__ == "__main__":
    main()
