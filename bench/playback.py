"""Playback benchmark.

A 1080p H.264 clip of about 4 Mbit/s (made with ffmpeg, BENCH_CLIP_SECS
long, 60 s by default) is recorded twice by the product's writer
(`bench_playback record`) into a recordings directory. `bench_playback
serve` serves it through the API server with the playback routes, as the
relay does (bearer token checked, requests logged at "warn"), and nginx
serves the same directory as static files (sendfile on, as Debian ships it).
In the same run, wrk (BENCH_SECS, 10 s) fetches on both:

- pieces: the byte ranges of the relay's own playlist (about 6 s, 3 MB
  each), cycled, as HLS players fetch them;
- 64 KiB: small ranges spread over the files, as players probing and
  seeking do.

Prints requests and bytes per second and p99 latency of both and the ratios
relay/nginx (targets: throughput at least 0.8x, p99 at most 1.5x).

Then the playlist over a day (720 two-minute files) and a week (5040) of
recordings: the time the route takes to build it in-process (median; cold =
first request after start, every file indexed; warm = index cached) against
the 20 ms target for the day, and the day's playlist fetched through the
relay against nginx serving the same text as a static file.

    python3 bench/playback.py      (from the repository root, after building
                                    bench_playback; wrk and nginx from
                                    scripts/install-deps.sh bench)
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from benchlib import free_port, start, stop, wait_port

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VISTREL_BIN", os.path.join(ROOT, "build", "bin"))
TOOL = os.path.join(BIN, "bench_playback")
SECS = os.environ.get("BENCH_SECS", "10")
CLIP_SECS = int(os.environ.get("BENCH_CLIP_SECS", "60"))
CONNS = os.environ.get("BENCH_CONNS", "16")
TOKEN = "bench-token-" + "x" * 40
WALL0 = 1_714_557_600_000


def make_clip(path):
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
         "-i", "testsrc2=size=1920x1080:rate=25", "-t", str(CLIP_SECS), "-c:v", "libx264",
         "-preset", "ultrafast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
         "-g", "50", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", path],
        check=True)


def start_server(recordings, log):
    p = start([TOOL, "serve", recordings, TOKEN], stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        line = p.stderr.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line or "")
        if m:
            def drain():
                with open(log, "w") as f:
                    for rest in p.stderr:
                        f.write(rest)
            threading.Thread(target=drain, daemon=True).start()
            return p, int(m.group(1))
        if p.poll() is not None:
            break
    stop(p)
    sys.exit("bench_playback serve did not start")


def start_nginx(tmp, root):
    port = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        # The recordings are private to their owner, as the relay makes them.
        f.write(f"""daemon off;
user root;
worker_processes auto;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  types {{ video/mp4 mp4; application/vnd.apple.mpegurl m3u8; }}
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
""")
    p = start(["nginx", "-p", tmp, "-c", conf, "-e", os.path.join(tmp, "nginx-error.log")])
    wait_port(port)
    return p, port


def get(url, auth=True):
    req = urllib.request.Request(url)
    if auth:
        req.add_header("Authorization", f"Bearer {TOKEN}")
    with urllib.request.urlopen(req) as r:
        return r.read()


def ranges_of(playlist):
    """(start, offset, length) of each piece of a playlist."""
    out, pending = [], None
    for line in playlist.splitlines():
        if line.startswith("#EXT-X-BYTERANGE:"):
            n, off = line[len("#EXT-X-BYTERANGE:"):].split("@")
            pending = (int(off), int(n))
        elif line and not line.startswith("#") and pending:
            start = int(re.match(r"segments/(\d+)\.mp4", line).group(1))
            out.append((start, pending[0], pending[1]))
            pending = None
    return out


def files_by_start(recordings, cam):
    out = {}
    for dirpath, _, names in os.walk(os.path.join(recordings, cam)):
        for n in names:
            m = re.fullmatch(r"(\d+)_(\d+)\.mp4", n)
            if m:
                out[int(m.group(1))] = os.path.relpath(os.path.join(dirpath, n), os.path.dirname(recordings))
    return out


def lua_script(path, reqs, auth):
    """wrk cycles through the requests, each thread from its own place."""
    with open(path, "w") as f:
        f.write("local reqs = {\n")
        for p, rng in reqs:
            f.write(f'  {{"{p}", "{rng}"}},\n')
        f.write("}\n")
        f.write("local i = 0\n")
        f.write("init = function(args) i = math.random(#reqs) end\n")
        hdr = f', ["Authorization"] = "Bearer {TOKEN}"' if auth else ""
        f.write("request = function()\n  i = i % #reqs + 1\n")
        f.write(f'  return wrk.format("GET", reqs[i][1], {{["Range"] = reqs[i][2]{hdr}}})\nend\n')


def wrk(port, script=None, path="/", conns=CONNS, threads="2", secs=SECS, auth=False):
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{secs}s", "--latency"]
    if script:
        cmd += ["-s", script]
    if auth:
        cmd += ["-H", f"Authorization: Bearer {TOKEN}"]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    tr = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB)", out)
    mbps = float(tr.group(1)) * {"B": 1 / 2**20, "KB": 1 / 1024, "MB": 1, "GB": 1024}[tr.group(2)]
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"port {port}: {errors.group(1)} error answers\n{out}")
    socket_errors = re.search(r"Socket errors: (.*)", out)
    if socket_errors:
        print(f"    (wrk on {port}: socket errors {socket_errors.group(1)})")
    return rps, mbps, float(p99.group(1)) * scale


def line(name, ours, theirs):
    (r_rps, r_mb, r_p99), (n_rps, n_mb, n_p99) = ours, theirs
    return (f"  {name:8s} relay {r_rps:8.0f} req/s {r_mb:7.0f} MiB/s p99 {r_p99:7.2f} ms | nginx {n_rps:8.0f} req/s "
            f"{n_mb:7.0f} MiB/s p99 {n_p99:7.2f} ms | relay/nginx {r_rps / n_rps:.2f}x throughput, "
            f"p99 {r_p99 / n_p99:.2f}x")


def main():
    if not os.path.exists(TOOL):
        sys.exit(f"{TOOL} is missing: cmake --build build --target bench_playback")
    for prog in ("wrk", "nginx", "ffmpeg"):
        if not shutil.which(prog):
            sys.exit(f"{prog} is missing: scripts/install-deps.sh bench")
    tmp = tempfile.mkdtemp(prefix="vistrel-playbackbench-")
    print(f"work directory {tmp}")
    procs = []
    try:
        clip = os.path.join(tmp, "clip.h264")
        make_clip(clip)
        rec = os.path.join(tmp, "www", "rec")
        os.makedirs(rec)
        for i in range(2):
            out = subprocess.run([TOOL, "record", clip, rec, "cam", "120", str(WALL0 + i * CLIP_SECS * 1000)],
                                 check=True, capture_output=True, text=True).stdout
            wrote = json.loads(out)
        relay, rport = start_server(rec, os.path.join(tmp, "relay.log"))
        procs.append(relay)
        nginx, nport = start_nginx(tmp, os.path.join(tmp, "www"))
        procs.append(nginx)

        playlist = get(f"http://127.0.0.1:{rport}/api/v1/cameras/cam/playlist.m3u8").decode()
        pieces = ranges_of(playlist)
        paths = files_by_start(rec, "cam")
        total = sum(os.path.getsize(os.path.join(tmp, "www", p)) for p in paths.values())
        # Both serve the same bytes for the same range.
        s, off, n = pieces[len(pieces) // 2]
        rng = f"bytes={off}-{off + n - 1}"
        for url, auth in ((f"http://127.0.0.1:{rport}/api/v1/cameras/cam/segments/{s}.mp4", True),
                          (f"http://127.0.0.1:{nport}/{paths[s]}", False)):
            req = urllib.request.Request(url, headers={"Range": rng})
            if auth:
                req.add_header("Authorization", f"Bearer {TOKEN}")
            with urllib.request.urlopen(req) as r:
                body = r.read()
            with open(os.path.join(tmp, "www", paths[s]), "rb") as f:
                f.seek(off)
                if body != f.read(n):
                    raise RuntimeError(f"{url} answered other bytes for {rng}")

        rnd = random.Random(1)
        small = []
        for _ in range(256):
            s = rnd.choice(sorted(paths))
            size = os.path.getsize(os.path.join(tmp, "www", paths[s]))
            off = rnd.randrange(0, size - 65536) // 4096 * 4096
            small.append((s, off, 65536))
        cases = [("pieces", pieces), ("64 KiB", small)]
        print(f"{len(paths)} files of {total / len(paths) / 2**20:.0f} MiB ({wrote['frames']} pictures each), "
              f"{len(pieces)} pieces of {sum(p[2] for p in pieces) / len(pieces) / 2**20:.1f} MiB on average; "
              f"wrk -t2 -c{CONNS} -d{SECS}s")
        for name, reqs in cases:
            ours = os.path.join(tmp, f"relay-{len(name)}.lua")
            theirs = os.path.join(tmp, f"nginx-{len(name)}.lua")
            lua_script(ours, [(f"/api/v1/cameras/cam/segments/{s}.mp4", f"bytes={o}-{o + n - 1}")
                              for s, o, n in reqs], True)
            lua_script(theirs, [(f"/{paths[s]}", f"bytes={o}-{o + n - 1}") for s, o, n in reqs], False)
            # The page cache warm for both.
            wrk(nport, theirs, secs="2")
            r = wrk(rport, ours)
            n = wrk(nport, theirs)
            print(line(name, r, n))

        # The playlist over a day and a week.
        work = os.path.join(tmp, "playlists")
        out = subprocess.run([TOOL, "playlist", work, "40"], check=True, capture_output=True, text=True).stdout
        print("playlist built in-process (median; cold: every file indexed, warm: index cached):")
        for row in map(json.loads, out.splitlines()):
            extra = f" | target 20 ms: warm {row['warmMs'] / 20:.2f}x" if row["camera"] == "day" else ""
            print(f"  {row['camera']:4s} {row['files']:5d} files {row['pieces']:6d} pieces {row['bytes'] / 2**20:5.1f} "
                  f"MiB text: cold {row['coldMs']:8.1f} ms, warm {row['warmMs']:6.1f} ms{extra}")
        stop(relay)
        procs.remove(relay)
        plays, pport = start_server(os.path.join(work, "recordings"), os.path.join(tmp, "relay-playlists.log"))
        procs.append(plays)
        route = "/api/v1/cameras/day/playlist.m3u8"
        t0 = time.perf_counter()
        text = get(f"http://127.0.0.1:{pport}{route}")
        first = (time.perf_counter() - t0) * 1000
        os.makedirs(os.path.join(tmp, "www", "static"))
        with open(os.path.join(tmp, "www", "static", "day.m3u8"), "wb") as f:
            f.write(text)
        r = wrk(pport, path=route, conns="4", threads="1", auth=True)
        n = wrk(nport, path="/static/day.m3u8", conns="4", threads="1")
        print(f"day playlist over HTTP (first request after start {first:.0f} ms), wrk -t1 -c4 -d{SECS}s, "
              f"nginx serving the same text as a file:")
        print(line("day", r, n))
    finally:
        for p in reversed(procs):
            stop(p)
        if os.environ.get("BENCH_KEEP") != "1":
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
