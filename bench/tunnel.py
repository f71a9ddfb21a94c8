"""Tunnel benchmark.

The same data is pushed through a camera splice of the relay's tunnel (the
relay keeps its control session with the fake rendezvous on loopback, which
plays the viewer of each stream, with and without the inner TLS), and in the
same run through the camera's relay port and through haproxy terminating TLS
in front of the same sink.

The relay runs with a TLS certificate, so its relay port speaks TLS: a
stream through the tunnel without the inner TLS and a stream to the relay
port then both cost the relay one TLS layer (the dial-back connection is
always TLS), and a stream with the inner TLS two. A second haproxy stands
where the rendezvous stands, as the TLS client of the relay port and of the
TLS-terminating haproxy.

Prints throughput and the CPU seconds per GiB of the relay (or of the
TLS-terminating haproxy), the ratios tunnel-without-inner-TLS / relay port
and tunnel-with-inner-TLS / haproxy TLS, and the time from an open frame to
the camera's first byte against a direct TCP connect with a TLS handshake
through haproxy.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, start, stop, wait_port

BIN = os.environ.get("VISTREL_BIN", "build/bin")
LOAD = os.path.join(BIN, "bench_tcp_load")
PEER = os.path.join(BIN, "bench_tunnel_peer")
RELAY = os.path.join(BIN, "vistrel-relay")
SECS = float(os.environ.get("BENCH_SECS", "5"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
FIRST_N = int(os.environ.get("BENCH_FIRST_N", "50"))
TICK = os.sysconf("SC_CLK_TCK")
MASTER = "b" * 40
RELAY_ID = "bench-relay"
CREDENTIAL = "bench-credential"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / TICK


def measured(pid, run):
    c0 = cpu_seconds(pid)
    rate = run()
    time.sleep(0.2)
    gib = rate * SECS / (1 << 30)
    return rate, (cpu_seconds(pid) - c0) / gib


def push(port, pid):
    """Viewer to camera: the load generator sends, the sink reads."""
    return measured(pid, lambda: float(subprocess.run([LOAD, "source", str(port), "1", str(SECS)], check=True,
                                                      capture_output=True, text=True).stdout.strip()))


class Peer:
    def __init__(self):
        self.p = start([PEER, RELAY_ID, CREDENTIAL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = json.loads(self.p.stdout.readline())
        self.rendezvous, self.greeter, self.pusher = first["rendezvous"], first["greeter"], first["pusher"]

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()


def start_relay(tmp, rendezvous, sink_port, greeter_port, pusher_port, pem):
    cfg = os.path.join(tmp, "relay.json")
    with open(cfg, "w") as f:
        json.dump({"apiAddr": "127.0.0.1:0", "relayBind": "127.0.0.1", "publicHost": "127.0.0.1",
                   "relayPortStart": 0, "discovery": False, "portMapping": False, "reachabilityCheck": False,
                   "updateCheck": False, "detect": False, "token": MASTER, "logLevel": "info",
                   "tunnelAddr": rendezvous, "tunnelId": RELAY_ID, "tunnelToken": CREDENTIAL,
                   "tunnelInsecure": True, "tunnelPlaintext": True, "tlsCert": pem, "tlsKey": pem + ".key",
                   "cameras": [{"name": "sink", "host": "127.0.0.1", "port": sink_port},
                               {"name": "greeter", "host": "127.0.0.1", "port": greeter_port},
                               {"name": "pusher", "host": "127.0.0.1", "port": pusher_port}]}, f)
    log = open(os.path.join(tmp, "relay.log"), "w+")
    p = start([RELAY, "-config", cfg], stderr=log)
    end = time.time() + 15
    while time.time() < end:
        log.seek(0)
        text = log.read()
        ports = dict(re.findall(r'msg="camera registered".*?name=(\w+).*?publicPort=(\d+)', text))
        if "sink" in ports and "pusher" in ports and 'msg="tunnel up"' in text:
            return p, int(ports["sink"]), int(ports["pusher"])
        if p.poll() is not None:
            break
        time.sleep(0.05)
    log.seek(0)
    raise RuntimeError("the relay did not start its tunnel:\n" + log.read()[-3000:])


def haproxy(tmp, name, body):
    cfg = os.path.join(tmp, name + ".cfg")
    with open(cfg, "w") as f:
        f.write("global\n  maxconn 4096\ndefaults\n  mode tcp\n  timeout connect 10s\n"
                "  timeout client 120s\n  timeout server 120s\n" + body)
    return start(["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL)


def main():
    tmp = tempfile.mkdtemp(prefix="vistrel-bench-tunnel-")
    pem = os.path.join(tmp, "haproxy.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-keyout", pem + ".key", "-out", pem, "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    with open(pem) as f:
        cert = f.read()
    with open(pem + ".key") as f:
        key = f.read()
    with open(pem + ".haproxy", "w") as f:
        f.write(cert + key)

    sink = start([LOAD, "sink", "0"], stdout=subprocess.PIPE, text=True)
    sink_port = int(sink.stdout.readline())
    procs = [sink]
    try:
        peer = Peer()
        procs.append(peer.p)
        relay, relay_port, relay_pusher = start_relay(tmp, peer.rendezvous, sink_port, peer.greeter, peer.pusher, pem)
        procs.append(relay)
        if peer.ask("wait") != "up":
            raise RuntimeError("no control session")

        tls_port, tls_greet, tls_push = free_port(), free_port(), free_port()
        front, relay_front, front_down, relay_down = free_port(), free_port(), free_port(), free_port()
        terminating = haproxy(tmp, "terminating", f"""frontend tls
  bind 127.0.0.1:{tls_port} ssl crt {pem}.haproxy
  default_backend sink
frontend greet
  bind 127.0.0.1:{tls_greet} ssl crt {pem}.haproxy
  default_backend greeter
frontend push
  bind 127.0.0.1:{tls_push} ssl crt {pem}.haproxy
  default_backend pusher
backend pusher
  server pusher 127.0.0.1:{peer.pusher}
backend sink
  server sink 127.0.0.1:{sink_port}
backend greeter
  server greeter 127.0.0.1:{peer.greeter}
""")
        procs.append(terminating)
        client = haproxy(tmp, "client", f"""frontend plain
  bind 127.0.0.1:{front}
  default_backend tls
frontend relay
  bind 127.0.0.1:{relay_front}
  default_backend relay
frontend down
  bind 127.0.0.1:{front_down}
  default_backend down
frontend relaydown
  bind 127.0.0.1:{relay_down}
  default_backend relaydown
backend tls
  server tls 127.0.0.1:{tls_port} ssl verify none
backend relay
  server relay 127.0.0.1:{relay_port} ssl verify none
backend down
  server tls 127.0.0.1:{tls_push} ssl verify none
backend relaydown
  server relay 127.0.0.1:{relay_pusher} ssl verify none
""")
        procs.append(client)
        for port in (relay_port, tls_port, front, relay_front):  # not the pusher's: it would start sending
            wait_port(port)
        time.sleep(0.3)

        target = f"127.0.0.1:{sink_port}"
        pusher = f"127.0.0.1:{peer.pusher}"
        greeter = f"127.0.0.1:{peer.greeter}"

        def drain(port, pid):
            """Camera to viewer: the camera sends, the viewer reads."""
            return measured(pid, lambda: float(peer.ask(f"drain {port} {SECS}")))

        def tunnel(camera, mode, measure):
            port = int(peer.ask(f"expose {camera} {mode} {MASTER}"))
            if port < 0:
                raise RuntimeError(f"the tunnel did not open a {mode} stream")
            return measure(port, relay.pid)

        directions = {
            "viewer to camera": {
                "relay port (TLS)": lambda: push(relay_front, relay.pid),
                "tunnel, no inner TLS": lambda: tunnel(target, "plain", push),
                "tunnel, inner TLS": lambda: tunnel(target, "tls", push),
                "haproxy TLS": lambda: push(front, terminating.pid),
            },
            "camera to viewer": {
                "relay port (TLS)": lambda: drain(relay_down, relay.pid),
                "tunnel, no inner TLS": lambda: tunnel(pusher, "plain", drain),
                "tunnel, inner TLS": lambda: tunnel(pusher, "tls", drain),
                "haproxy TLS": lambda: drain(front_down, terminating.pid),
            },
        }
        for direction, paths in directions.items():
            runs = {}
            for _ in range(ROUNDS):
                for name, run in paths.items():
                    runs.setdefault(name, []).append(run())
            med = {k: sorted(v)[len(v) // 2] for k, v in runs.items()}
            print(f"== {direction}, 1 connection, {SECS:.0f}s x {ROUNDS} rounds (median); "
                  "CPU of the relay, or of the TLS-terminating haproxy")
            for name, (rate, cpu) in med.items():
                print(f"  {name:22s} {rate * 8 / 1e9:6.2f} Gbit/s, {cpu:.3f} CPU-s/GiB")
            plain, inner, port, hp = (med["tunnel, no inner TLS"], med["tunnel, inner TLS"], med["relay port (TLS)"],
                                      med["haproxy TLS"])
            print(f"  throughput tunnel without inner TLS / relay port {plain[0] / port[0]:.2f}x (target >= 0.9)")
            print(f"  throughput tunnel with inner TLS / haproxy TLS {inner[0] / hp[0]:.2f}x (target >= 1.0)")
            print(f"  CPU per GiB tunnel with inner TLS / haproxy TLS {inner[1] / hp[1]:.2f}x (target <= 1.0)")
            print(f"  CPU per GiB tunnel without inner TLS / relay port {plain[1] / port[1]:.2f}x, / haproxy TLS "
                  f"{plain[1] / hp[1]:.2f}x (each takes off one TLS layer)")

        first_tls = float(peer.ask(f"first {greeter} tls {MASTER} {FIRST_N}"))
        first_plain = float(peer.ask(f"first {greeter} plain {MASTER} {FIRST_N}"))
        direct = float(peer.ask(f"direct {tls_greet} {FIRST_N}"))
        print(f"== time from open to the camera's first byte, median of {FIRST_N}")
        print(f"  tunnel, inner TLS {first_tls / 1000:.2f} ms; tunnel, no inner TLS {first_plain / 1000:.2f} ms; "
              f"direct TCP connect + TLS handshake through haproxy {direct / 1000:.2f} ms")
        print(f"  open to first byte / direct connect + TLS: inner TLS {first_tls / direct:.2f}x, "
              f"no inner TLS {first_plain / direct:.2f}x")
    finally:
        for p in reversed(procs):
            stop(p)
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
