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
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def find_server(given):
    if given:
        return given
    for build in ("bench", "release", "test"):
        candidate = os.path.join(ROOT, "build", build, "backend", "quorvel-server")
        if os.access(candidate, os.X_OK):
            return candidate
    sys.exit("no quorvel-server binary: build one or pass its path")


def prepare_tree(tree):
    """A server tree of its own: fresh .env (keys, super administrator), the source tree's web folder."""
    os.makedirs(os.path.join(tree, "backend"))
    os.symlink(os.path.join(ROOT, "backend", "web"), os.path.join(tree, "backend", "web"))
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "create-env.sh"), tree], check=True,
                   stdout=subprocess.DEVNULL)


def start_server(server, tree):
    env = dict(os.environ, CALL_TELEPHONY_MODE="simulated", EMAIL_DELIVERY_MODE="console")
    log = open(os.path.join(tree, "server.log"), "w+")
    process = subprocess.Popen([server, "--port", "0", "--root", tree, "--io-threads", "2", "--workers", "8"],
                               stdout=log, stderr=subprocess.STDOUT, env=env)
    for _ in range(1500):
        log.seek(0)
        found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", log.read())
        if found:
            return process, int(found.group(1))
        if process.poll() is not None:
            break
        time.sleep(0.02)
    log.seek(0)
    sys.exit("the server did not start:\n" + log.read())


def request(port, method, path, body=None, headers=None, timeout=60):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


def sample(port, path, headers, samples):
    """Latencies in milliseconds over one kept-alive connection, and the answers that were not 200."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    latencies, failures = [], {}
    for _ in range(samples):
        started = time.perf_counter()
        try:
            connection.request("GET", path, headers=headers)
            answer = connection.getresponse()
            answer.read()
            status = answer.status
        except (OSError, http.client.HTTPException) as error:
            status = type(error).__name__
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        latencies.append((time.perf_counter() - started) * 1000)
        if status != 200:
            failures[status] = failures.get(status, 0) + 1
    connection.close()
    return latencies, failures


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
    server = find_server(sys.argv[1] if len(sys.argv) > 1 else None)
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    tree = tempfile.mkdtemp()
    try:
        prepare_tree(tree)
        settings = open(os.path.join(tree, ".env"), encoding="utf-8").read()
        email = re.search(r"^SUPER_ADMIN_EMAIL=(\S+)$", settings, re.M).group(1)
        password = re.search(r"^SUPER_ADMIN_PASSWORD='([^']*)'$", settings, re.M).group(1)
        process, port = start_server(server, tree)
        try:
            status, body = request(port, "POST", "/api/auth/login", json.dumps({"email": email, "password": password}),
                                   {"Content-Type": "application/json"})
            token = json.loads(body)["access_token"]  # never printed
            print(f"server {server}: 2 event-loop threads, 8 workers; {samples} requests per line", flush=True)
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
        finally:
            process.terminate()
            process.wait(timeout=30)
    finally:
        shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    main()
