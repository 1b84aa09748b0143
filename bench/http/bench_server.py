"""What the HTTP benchmarks share: the command line, the real quorvel-server on loopback over a
temporary tree of its own (simulated telephony, console e-mail, 2 event-loop threads, 8 workers),
and plain HTTP requests to it."""
import argparse
import contextlib
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def arguments(usage, default_samples):
    """(server binary, samples) from the command line; -h/--help prints `usage`."""
    parser = argparse.ArgumentParser(description=usage, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage=argparse.SUPPRESS)
    parser.add_argument("server", nargs="?", help=argparse.SUPPRESS)
    parser.add_argument("samples", nargs="?", type=int, default=default_samples, help=argparse.SUPPRESS)
    given = parser.parse_args()
    return find_server(given.server), given.samples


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


@contextlib.contextmanager
def running_server(server):
    """(tree, port) of the server started over a fresh tree; stopped and the tree removed afterwards."""
    tree = tempfile.mkdtemp()
    try:
        prepare_tree(tree)
        process, port = start_server(server, tree)
        try:
            yield tree, port
        finally:
            process.terminate()
            process.wait(timeout=60)
    finally:
        shutil.rmtree(tree, ignore_errors=True)


def announce(server, samples):
    print(f"server {server}: 2 event-loop threads, 8 workers; {samples} requests per line", flush=True)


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
