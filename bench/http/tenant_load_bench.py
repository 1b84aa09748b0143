#!/usr/bin/env python3
"""Whether one company's load slows another company down, against the real quorvel-server on
loopback over a temporary tree of its own (simulated telephony, 8 workers).

Company B's GET /api/auth/me is measured idle, then while company A runs each load alone, then all of
them at once:

  registrations  16 clients POSTing .../registration/register for 16 accounts whose registrar is a
                 bound UDP socket that never answers
  call lists     16 clients looping GET /api/v1/calls
  bridge waits   10 audio sockets opened on A's phone calls right after they were placed
  big frames     4 clients sending 4 MiB JSON text frames on A's audio route, reconnecting when closed

Goal printed beside each figure: B's P50 within 10x its idle P50.

Usage: bench/http/tenant_load_bench.py [SERVER_BINARY] [SAMPLES]
  SERVER_BINARY  default: build/bench/backend/quorvel-server, else build/release/..., else build/test/...
  SAMPLES        requests measured per situation (default 300)
"""
import base64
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

STRONG_PASSWORD = "Bench-Password-2026!"


def api(port, method, path, token=None, body=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    status, data = request(port, method, path, None if body is None else json.dumps(body), headers)
    if status >= 300:
        raise RuntimeError(f"{method} {path}: {status} {data[:200]!r}")
    return json.loads(data) if data else None


def sign_up(port, tag):
    answer = api(port, "POST", "/api/company-registration", body={
        "company_name": "Company " + tag, "company_email": f"office@{tag}.bench",
        "administrator_name": "Admin " + tag, "administrator_email": f"admin@{tag}.bench",
        "administrator_password": STRONG_PASSWORD})
    return answer["company"]["company_id"], answer["access_token"]


def participants_of(value):
    """Every (participant_id, role) in a call's JSON, wherever it sits."""
    found = []
    if isinstance(value, dict):
        if "participant_id" in value and "role" in value:
            found.append((value["participant_id"], value["role"]))
        for item in value.values():
            found.extend(participants_of(item))
    elif isinstance(value, list):
        for item in value:
            found.extend(participants_of(item))
    return found


def operator_of(port, token, call_id):
    listed = api(port, "GET", f"/api/v1/calls/{call_id}/participants", token)
    found = [p for p, role in participants_of(listed) if role == "operator"]
    return found[0] if found else None


def open_websocket(port, path, token):
    """A client WebSocket after its handshake; None when the upgrade was refused."""
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            s.close()
            return None
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        s.close()
        return None
    return s


def text_frame(payload):
    """One masked text frame, as a client sends it."""
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        header = bytes([0x81, 0x80 | length])
    elif length < 65536:
        header = bytes([0x81, 0x80 | 126]) + length.to_bytes(2, "big")
    else:
        header = bytes([0x81, 0x80 | 127]) + length.to_bytes(8, "big")
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload[:4096]))
    if length > 4096:
        # The rest masked in bulk: XOR with the repeated mask through int arithmetic.
        rest = payload[4096:]
        key = (mask * (len(rest) // 4 + 1))[:len(rest)]
        masked += (int.from_bytes(rest, "big") ^ int.from_bytes(key, "big")).to_bytes(len(rest), "big")
    return header + mask + masked


def answering_registrar(sock):
    """Answers every SIP request on the UDP socket with 200 OK, for the account A places calls with."""
    def serve():
        while True:
            try:
                data, sender = sock.recvfrom(65535)
            except OSError:
                return
            lines = data.decode(errors="replace").split("\r\n")
            echoed = [line for line in lines[1:] if line.split(":")[0].strip().lower()
                      in ("via", "from", "to", "call-id", "cseq", "contact")]
            reply = "SIP/2.0 200 OK\r\n" + "".join(line + "\r\n" for line in echoed)
            reply += "Expires: 300\r\nContent-Length: 0\r\n\r\n"
            sock.sendto(reply.encode(), sender)
    threading.Thread(target=serve, daemon=True).start()


class Load:
    """Threads that repeat one action until stopped, counting outcomes."""

    def __init__(self, name):
        self.name, self.stop, self.threads, self.outcomes = name, threading.Event(), [], {}
        self.lock = threading.Lock()

    def count(self, outcome):
        with self.lock:
            self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1

    def run(self, clients, action):
        def loop(index):
            while not self.stop.is_set():
                try:
                    self.count(action(index))
                except (OSError, RuntimeError) as error:
                    self.count(type(error).__name__)
                    time.sleep(0.05)
        for index in range(clients):
            t = threading.Thread(target=loop, args=(index,), daemon=True)
            t.start()
            self.threads.append(t)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


def registrations(port, token, accounts):
    load = Load("registrations")

    def register(index):
        status, _ = request(port, "POST", f"/api/sip/accounts/{accounts[index]}/registration/register",
                            headers={"Authorization": "Bearer " + token}, timeout=120)
        return status
    load.run(len(accounts), register)
    return load


def call_lists(port, token):
    load = Load("call lists")

    def read(_):
        status, _ = request(port, "GET", "/api/v1/calls", headers={"Authorization": "Bearer " + token})
        return status
    load.run(16, read)
    return load


def bridge_waits(port, token, sip_account):
    load = Load("bridge waits")

    def wait_for_bridge(_):
        call = api(port, "POST", "/api/v1/calls/outbound", token, {
            "sip_account_id": sip_account, "remote_number": "+421900000001",
            "source_language": "ru", "target_language": "sk"})
        operator = operator_of(port, token, call["call_id"])
        if not operator:
            return "no operator participant"
        ws = open_websocket(port, f"/ws/calls/{call['call_id']}/participants/{operator}/audio", token)
        if ws is None:
            return "upgrade refused"
        try:
            ws.settimeout(30)
            first = ws.recv(65536)  # connection.ready or a refusal, once admission is done
            return "answered" if first else "closed"
        except socket.timeout:
            return "no answer in 30 s"
        finally:
            ws.close()
    load.run(10, wait_for_bridge)
    return load


def big_frames(port, token, call_id, participant):
    load = Load("big frames")
    frame = text_frame(json.dumps({"type": "audio.turn.start", "pad": "x" * (4 * 1024 * 1024)}).encode())

    def send_big(_):
        ws = open_websocket(port, f"/ws/calls/{call_id}/participants/{participant}/audio", token)
        if ws is None:
            return "upgrade refused"
        try:
            ws.sendall(frame)
            ws.settimeout(5)
            while ws.recv(65536):
                pass
            return "closed by server"
        except OSError:
            return "closed by server"
        finally:
            ws.close()
    load.run(4, send_big)
    return load


def measure(label, port, token, samples, idle_p50=None):
    latencies, failures = sample(port, "/api/auth/me", {"Authorization": "Bearer " + token}, samples)
    latencies.sort()
    p50 = statistics.median(latencies)
    p99 = latencies[max(0, int(len(latencies) * 0.99) - 1)]
    goal = ""
    if idle_p50 is not None:
        verdict = "met" if p50 <= 10 * idle_p50 else "MISSED"
        goal = f"   goal P50 <= 10x idle ({10 * idle_p50:.2f} ms): {verdict}"
    extra = f"  not 200: {failures}" if failures else ""
    print(f"B GET /api/auth/me  {label:<16} P50 {p50:8.2f} ms   P99 {p99:8.2f} ms{goal}{extra}", flush=True)
    return p50


def main():
    server, samples = arguments(__doc__, 300)
    black_hole = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    black_hole.bind(("127.0.0.1", 0))  # takes every REGISTER, answers none
    live_registrar = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    live_registrar.bind(("127.0.0.1", 0))
    answering_registrar(live_registrar)
    # Room for the 201 calls without telephony that company A stores for its list loops.
    os.environ.setdefault("CALL_MAX_LEGACY_CALLS_PER_COMPANY", "300")
    try:
        with running_server(server) as (_, port):
            a_company_id, a_token = sign_up(port, "a")
            _, b_token = sign_up(port, "b")
            provider = api(port, "POST", "/api/sip/providers", a_token, {
                "company_id": a_company_id, "name": "Dead PBX", "host": "127.0.0.1",
                "port": black_hole.getsockname()[1], "transport": "udp"})
            accounts = [api(port, "POST", f"/api/sip/providers/{provider['provider_id']}/accounts", a_token,
                            {"name": f"Desk {i}", "username": f"desk{i}", "secret": "bench-secret"})["account_id"]
                        for i in range(16)]
            for i in range(200):
                api(port, "POST", "/api/v1/calls", a_token, {"user_name": f"Caller {i}", "source_language": "ru",
                                                            "target_language": "sk"})
            # Phone calls need a registered account: one more, at a registrar that answers.
            live = api(port, "POST", "/api/sip/providers", a_token, {
                "company_id": a_company_id, "name": "Live PBX", "host": "127.0.0.1",
                "port": live_registrar.getsockname()[1], "transport": "udp"})
            caller = api(port, "POST", f"/api/sip/providers/{live['provider_id']}/accounts", a_token,
                         {"name": "Caller desk", "username": "caller", "secret": "bench-secret"})["account_id"]
            api(port, "POST", f"/api/sip/accounts/{caller}/registration/register", a_token)
            # The big frames go to the operator's socket of one phone call of A's.
            phone = api(port, "POST", "/api/v1/calls/outbound", a_token, {
                "sip_account_id": caller, "remote_number": "+421900000002",
                "source_language": "ru", "target_language": "sk"})
            frames_participant = operator_of(port, a_token, phone["call_id"])

            announce(server, samples)
            idle = measure("idle", port, b_token, samples)
            starters = {
                "registrations": lambda: registrations(port, a_token, accounts),
                "call lists": lambda: call_lists(port, a_token),
                "bridge waits": lambda: bridge_waits(port, a_token, caller),
                "big frames": lambda: big_frames(port, a_token, phone["call_id"], frames_participant),
            }
            for name, begin in starters.items():
                load = begin()
                time.sleep(1)  # let the load reach its steady state before measuring
                measure(name, port, b_token, samples, idle)
                load.end()
                print(f"    A's {name}: {load.outcomes}", flush=True)
            loads = [begin() for begin in starters.values()]
            time.sleep(1)
            measure("all four at once", port, b_token, samples, idle)
            for load in loads:
                load.end()
    finally:
        black_hole.close()
        live_registrar.close()

if __name__ == "__main__":
    main()
