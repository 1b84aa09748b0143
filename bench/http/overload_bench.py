#!/usr/bin/env python3
"""Latency of the cheap routes while the server is under abuse, against the real quorvel-server on
loopback over a temporary tree of its own:

  idle          GET /health and GET /api/auth/me (a bearer token checked, its account read) alone
  login flood   the same while 64 clients keep posting wrong passwords to /api/auth/login
  never read    the same while 200 clients pipeline requests and never read a byte of the answers

Prints the median and 95th percentile of each, and the answers that were not 200.

Usage: bench/http/overload_bench.py [SERVER_BINARY] [SAMPLES]
  SERVER_BINARY  default: build/bench/backend/quorvel-server, else build/release/..., else build/test/...
  SAMPLES        requests measured per route and situation (default 200)
"""
import json
import os
import re
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_server import announce, arguments, request, running_server, sample  # noqa: E402


def report(situation, port, token, samples):
    for path, headers in (("/health", {}), ("/api/auth/me", {"Authorization": "Bearer " + token})):
        latencies, failures = sample(port, path, headers, samples)
        latencies.sort()
        p95 = latencies[int(len(latencies) * 0.95) - 1]
        extra = f"  not 200: {failures}" if failures else ""
        print(f"{situation:<12} GET {path:<14} median {statistics.median(latencies):8.2f} ms   "
              f"p95 {p95:8.2f} ms{extra}", flush=True)


def login_flood(port, email, stop, clients=64):
    body = json.dumps({"email": email, "password": "not-the-password-at-all"})
    answers = {}
    lock = threading.Lock()

    def client():
        while not stop.is_set():
            try:
                status, _ = request(port, "POST", "/api/auth/login", body, {"Content-Type": "application/json"})
            except OSError as error:
                status = type(error).__name__
            with lock:
                answers[status] = answers.get(status, 0) + 1

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    return threads, answers


def never_reading_clients(port, clients=200):
    """Connections that pipeline requests until the server stops taking them, and never read."""
    sockets = []
    pipeline = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n" * 2000
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        try:
            while True:
                s.send(pipeline)
        except (BlockingIOError, OSError):
            pass
        sockets.append(s)
    return sockets


def main():
    server, samples = arguments(__doc__, 200)
    with running_server(server) as (tree, port):
        settings = open(os.path.join(tree, ".env"), encoding="utf-8").read()
        email = re.search(r"^SUPER_ADMIN_EMAIL=(\S+)$", settings, re.M).group(1)
        password = re.search(r"^SUPER_ADMIN_PASSWORD='([^']*)'$", settings, re.M).group(1)
        status, body = request(port, "POST", "/api/auth/login", json.dumps({"email": email, "password": password}),
                               {"Content-Type": "application/json"})
        token = json.loads(body)["access_token"]  # never printed
        announce(server, samples)
        report("idle", port, token, samples)

        stop = threading.Event()
        threads, answers = login_flood(port, email, stop)
        time.sleep(1)  # let the flood fill the password queue before measuring
        report("login flood", port, token, samples)
        stop.set()
        for t in threads:
            t.join()
        print(f"             login answers during the flood: {answers}", flush=True)

        stuck = never_reading_clients(port)
        report("never read", port, token, samples)
        for s in stuck:
            s.close()

if __name__ == "__main__":
    main()
