"""RTSP receive benchmark.

GStreamer's RTSP server (tools/testcam/rtsp_camera.py) re-sends a 1080p
H.264 clip of about 4 Mbit/s made with ffmpeg. In the same run our client
(bench_rtsp_receive: interleaved RTP, depacketising, decode times) and
`ffmpeg -rtsp_transport tcp -i ... -c copy -f null -` receive it for
BENCH_SECS seconds (60 by default). Prints CPU seconds and peak resident
memory of both and the ratios relay/ffmpeg.

    python3 bench/rtsp_receive.py          (from the repository root, after
                                            building bench_rtsp_receive)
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VISTREL_BIN", os.path.join(ROOT, "build", "bin"))
RECEIVER = os.path.join(BIN, "bench_rtsp_receive")
CAMERA = os.path.join(ROOT, "tools", "testcam", "rtsp_camera.py")
SECS = int(os.environ.get("BENCH_SECS", "60"))
CLIP = os.environ.get("BENCH_CLIP", "")


def make_clip(path, secs):
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
         "-i", "testsrc2=size=1920x1080:rate=25", "-t", str(secs), "-c:v", "libx264",
         "-preset", "ultrafast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
         "-g", "50", "-pix_fmt", "yuv420p", path],
        check=True)


def start_camera(clip):
    cam = subprocess.Popen(["/usr/bin/python3", CAMERA, "--clip", clip, "--codec", "h264"],
                           stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 30
    while time.time() < deadline:
        line = cam.stderr.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line or "")
        if m:
            port = int(m.group(1))
            socket.create_connection(("127.0.0.1", port), 2).close()
            threading.Thread(target=cam.stderr.read, daemon=True).start()
            return cam, port
        if cam.poll() is not None:
            break
    cam.kill()
    sys.exit("the test camera did not start; run scripts/install-deps.sh")


def measure(procs):
    """Waits for each process and returns its rusage (CPU seconds, peak RSS in MiB)."""
    out = {}
    pending = dict(procs)
    while pending:
        pid, status, ru = os.wait4(-1, 0)
        for name, p in list(pending.items()):
            if p.pid == pid:
                p.returncode = os.waitstatus_to_exitcode(status)
                out[name] = (ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0)
                del pending[name]
    return out


def main():
    if not os.path.exists(RECEIVER):
        sys.exit(f"{RECEIVER} is missing: cmake --build build --target bench_rtsp_receive")
    with tempfile.TemporaryDirectory() as tmp:
        clip = CLIP or os.path.join(tmp, "clip.mp4")
        if not CLIP:
            print(f"making a {SECS + 15} s 1080p clip ...", file=sys.stderr)
            make_clip(clip, SECS + 15)
        size = os.path.getsize(clip)
        cam, port = start_camera(clip)
        url = f"rtsp://127.0.0.1:{port}/cam"
        try:
            ours = subprocess.Popen([RECEIVER, url, str(SECS)], stdout=subprocess.PIPE, text=True)
            ff = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                   "-i", url, "-t", str(SECS), "-c", "copy", "-f", "null", "-"],
                                  stdin=subprocess.DEVNULL)
            usage = measure({"relay": ours, "ffmpeg": ff})
            report = json.loads(ours.stdout.read() or "{}")
        finally:
            cam.send_signal(signal.SIGTERM)
            cam.wait(10)
    rc, rm = usage["relay"]
    fc, fm = usage["ffmpeg"]
    print(f"stream: 1080p H.264, {size * 8 / (SECS + 15) / 1e6:.2f} Mbit/s clip, received {SECS} s")
    print(f"relay client: {report}")
    print(f"relay:  cpu {rc:.2f} s  peak rss {rm:.1f} MiB")
    print(f"ffmpeg: cpu {fc:.2f} s  peak rss {fm:.1f} MiB")
    print(f"cpu relay/ffmpeg: {rc / fc:.3f} (target <= 0.5)")
    print(f"memory relay/ffmpeg: {rm / fm:.3f} (target <= 0.25)")
    if ours.returncode != 0 or ff.returncode != 0:
        sys.exit("a receiver failed")


if __name__ == "__main__":
    main()
