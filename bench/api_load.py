"""API load benchmark.

wrk (64 connections, keep-alive) against the relay's GET /api/healthz and an
authenticated GET /api/v1/cameras with 20 cameras, over plain HTTP and over
TLS, and in the same run against nginx serving static files of the same
sizes. Prints requests per second relay/nginx, the p99 latencies, and the
relay's resident memory under that load.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import free_port, start, stop, wait_port

BIN = os.environ.get("VISTREL_BIN", "build/bin")
RELAY = os.path.join(BIN, "vistrel-relay")
SECS = os.environ.get("BENCH_SECS", "10")
TOKEN = "bench-token-" + "x" * 40






def start_relay(dirname, tls):
    port = free_port()
    cfg = {"apiAddr": f"127.0.0.1:{port}", "relayBind": "127.0.0.1", "relayPortStart": 0,
           "discovery": False, "portMapping": False, "reachabilityCheck": False, "updateCheck": False,
           "detect": False, "token": TOKEN, "logLevel": "warn", "tlsSelfSigned": tls,
           "cameras": [{"name": f"cam{i:02d}", "host": f"10.9.0.{i + 1}", "port": 554} for i in range(20)]}
    os.makedirs(dirname, exist_ok=True)
    path = os.path.join(dirname, "relay.json")
    with open(path, "w") as f:
        json.dump(cfg, f)
    p = start([RELAY, "-config", path], stderr=open(os.path.join(dirname, "relay.log"), "w"))
    wait_port(port)
    return p, port


def fetch(url, auth):
    cmd = ["curl", "-sk", url]
    if auth:
        cmd += ["-H", f"Authorization: Bearer {TOKEN}"]
    return subprocess.run(cmd, check=True, capture_output=True).stdout


def wrk(url, auth):
    cmd = ["wrk", "-t2", "-c64", f"-d{SECS}s", "--latency", url]
    if auth:
        cmd += ["-H", f"Authorization: Bearer {TOKEN}"]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"{url}: {errors.group(1)} error answers")
    return rps, float(p99.group(1)) * scale


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024


def main():
    tmp = tempfile.mkdtemp(prefix="vistrel-apibench-")
    print(f"work directory {tmp}")
    os.chmod(tmp, 0o755)  # nginx's workers run as another user
    procs = []
    try:
        plain, plain_port = start_relay(os.path.join(tmp, "plain"), False)
        procs.append(plain)
        tls, tls_port = start_relay(os.path.join(tmp, "tls"), True)
        procs.append(tls)

        www = os.path.join(tmp, "www")
        os.makedirs(os.path.join(www, "api", "v1"))
        health = fetch(f"http://127.0.0.1:{plain_port}/api/healthz", False)
        cams = fetch(f"http://127.0.0.1:{plain_port}/api/v1/cameras", True)
        with open(os.path.join(www, "api", "healthz"), "wb") as f:
            f.write(health)
        with open(os.path.join(www, "api", "v1", "cameras"), "wb") as f:
            f.write(cams)
        ng_port, ngs_port = free_port(), free_port()
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(f"""daemon off;
worker_processes auto;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  default_type application/json;
  server {{
    listen 127.0.0.1:{ng_port};
    listen 127.0.0.1:{ngs_port} ssl;
    ssl_certificate {tmp}/tls/tls-cert.pem;
    ssl_certificate_key {tmp}/tls/tls-key.pem;
    root {www};
  }}
}}
""")
        nginx = start(["nginx", "-p", tmp, "-c", os.path.join(tmp, "nginx.conf"), "-e",
                       os.path.join(tmp, "nginx-error.log")])
        procs.append(nginx)
        wait_port(ng_port)
        wait_port(ngs_port)

        peak = {"relay": 0.0}

        def sample(pid, stop_event):
            while not stop_event.is_set():
                try:
                    peak["relay"] = max(peak["relay"], rss_mib(pid))
                except OSError:
                    return
                time.sleep(0.2)

        cases = [("plain", "http", plain_port, ng_port, plain.pid), ("TLS", "https", tls_port, ngs_port, tls.pid)]
        print(f"wrk -t2 -c64 -d{SECS}s, {len(json.loads(cams)['cameras'])} cameras, "
              f"answers {len(health)} and {len(cams)} bytes")
        for name, scheme, rport, nport, pid in cases:
            for path, auth in (("/api/healthz", False), ("/api/v1/cameras", True)):
                ev = threading.Event()
                t = threading.Thread(target=sample, args=(pid, ev))
                peak["relay"] = 0.0
                t.start()
                r_rps, r_p99 = wrk(f"{scheme}://127.0.0.1:{rport}{path}", auth)
                ev.set()
                t.join()
                n_rps, n_p99 = wrk(f"{scheme}://127.0.0.1:{nport}{path}", False)
                print(f"  {name:5s} {path:16s} relay {r_rps:9.0f} req/s p99 {r_p99:7.2f} ms | nginx {n_rps:9.0f} "
                      f"req/s p99 {n_p99:7.2f} ms | relay/nginx {r_rps / n_rps:.2f}x req/s, "
                      f"p99 {r_p99 / n_p99:.2f}x | relay peak RSS {peak['relay']:.1f} MiB")
    finally:
        for p in reversed(procs):
            stop(p)


if __name__ == "__main__":
    sys.exit(main())
