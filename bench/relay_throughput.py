"""Relay throughput benchmark.

Pushes data over loopback through four paths (direct, the relay, haproxy in
mode tcp, socat) with one and with 32 concurrent connections, and prints the
relay's figures as ratios against the peers measured in the same run:
throughput relay/haproxy, relay/socat, relay/direct, and CPU seconds per GiB
relay/haproxy. Also prints the relay's resident memory with 32 idle relayed
connections.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, start, stop, wait_port

BIN = os.environ.get("VISTREL_BIN", "build/bin")
LOAD = os.path.join(BIN, "bench_tcp_load")
RELAY = os.path.join(BIN, "vistrel-relay")
SECS = float(os.environ.get("BENCH_SECS", "5"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
TICK = os.sysconf("SC_CLK_TCK")



def cpu_seconds(pgid):
    """CPU time of every process in the group (socat forks per connection)."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:
            # utime, stime, cutime, cstime (children that were reaped)
            total += sum(int(x) for x in fields[11:15])
    return total / TICK





def measure(port, conns, pgid):
    c0 = cpu_seconds(pgid) if pgid else 0
    out = subprocess.run([LOAD, "source", str(port), str(conns), str(SECS)], check=True,
                         capture_output=True, text=True).stdout
    time.sleep(0.2)
    c1 = cpu_seconds(pgid) if pgid else 0
    rate = float(out.strip())
    gib = rate * SECS / (1 << 30)
    return rate, (c1 - c0) / gib if pgid else 0.0


def start_relay(tmp, sink_port):
    cfg = os.path.join(tmp, "relay.json")
    with open(cfg, "w") as f:
        json.dump({"apiAddr": "127.0.0.1:0", "relayBind": "127.0.0.1", "publicHost": "127.0.0.1",
                   "relayPortStart": 0, "discovery": False, "portMapping": False, "reachabilityCheck": False,
                   "updateCheck": False, "detect": False, "token": "b" * 40, "logLevel": "warn",
                   "cameras": [{"name": "sink", "host": "127.0.0.1", "port": sink_port}]}, f)
    log = open(os.path.join(tmp, "relay.log"), "w+")
    p = start([RELAY, "-config", cfg, "-log-level", "info"], stderr=log)
    end = time.time() + 10
    while time.time() < end:
        log.seek(0)
        m = re.search(r'msg="camera registered".*publicPort=(\d+)', log.read())
        if m:
            return p, int(m.group(1))
        time.sleep(0.05)
    raise RuntimeError("relay did not register its camera")


def main():
    tmp = tempfile.mkdtemp(prefix="vistrel-bench-")
    sink = start([LOAD, "sink", "0"], stdout=subprocess.PIPE, text=True)
    sink_port = int(sink.stdout.readline())
    procs = [sink]
    try:
        relay, relay_port = start_relay(tmp, sink_port)
        procs.append(relay)

        hp_port = free_port()
        hp_cfg = os.path.join(tmp, "haproxy.cfg")
        with open(hp_cfg, "w") as f:
            f.write(f"""global
  maxconn 4096
defaults
  mode tcp
  timeout connect 10s
  timeout client 120s
  timeout server 120s
frontend relay
  bind 127.0.0.1:{hp_port}
  default_backend cam
backend cam
  server sink 127.0.0.1:{sink_port}
""")
        haproxy = start(["haproxy", "-db", "-f", hp_cfg], stdout=subprocess.DEVNULL)
        procs.append(haproxy)

        so_port = free_port()
        socat = start(["socat", f"TCP-LISTEN:{so_port},bind=127.0.0.1,fork,reuseaddr",
                       f"TCP:127.0.0.1:{sink_port}"])
        procs.append(socat)
        for port in (relay_port, hp_port, so_port):
            wait_port(port)
        time.sleep(0.3)

        paths = {"direct": (sink_port, None), "relay": (relay_port, relay.pid),
                 "haproxy": (hp_port, haproxy.pid), "socat": (so_port, socat.pid)}
        for conns in (1, 32):
            best = {}
            for _ in range(ROUNDS):
                for name, (port, pgid) in paths.items():
                    rate, cpu = measure(port, conns, pgid)
                    # Median over rounds, so one noisy run does not decide.
                    best.setdefault(name, []).append((rate, cpu))
            med = {k: sorted(v)[len(v) // 2] for k, v in best.items()}
            print(f"== {conns} connection(s), {SECS:.0f}s x {ROUNDS} rounds (median)")
            for name, (rate, cpu) in med.items():
                extra = f", {cpu:.3f} CPU-s/GiB" if name != "direct" else ""
                print(f"  {name:8s} {rate * 8 / 1e9:6.2f} Gbit/s{extra}")
            r = med["relay"]
            print(f"  throughput relay/haproxy {r[0] / med['haproxy'][0]:.2f}x, relay/socat "
                  f"{r[0] / med['socat'][0]:.2f}x, relay/direct {r[0] / med['direct'][0]:.2f}x")
            print(f"  CPU per GiB relay/haproxy {r[1] / med['haproxy'][1]:.2f}x")

        # Resident memory with 32 idle relayed connections.
        idle = [socket.create_connection(("127.0.0.1", relay_port)) for _ in range(32)]
        time.sleep(1)
        with open(f"/proc/{relay.pid}/status") as f:
            rss = re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)
        with open(f"/proc/{haproxy.pid}/status") as f:
            hp_rss = re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)
        print(f"== resident memory with 32 idle relayed connections: relay {int(rss) / 1024:.1f} MiB "
              f"(haproxy idle {int(hp_rss) / 1024:.1f} MiB)")
        for s in idle:
            s.close()
    finally:
        for p in reversed(procs):
            stop(p)


if __name__ == "__main__":
    sys.exit(main())
