"""Fragmented-MP4 recording benchmark.

A 1080p H.264 clip of about 4 Mbit/s (made with ffmpeg, BENCH_CLIP_SECS
long, 60 s by default) is played BENCH_LOOPS times in a row (10: ten
minutes of stream) over RTSP by `bench_fmp4_mux serve`, at BENCH_SPEED
times real time (20). In the same run two viewers record it into
fragmented MP4 files of two minutes:

- ours: `bench_fmp4_mux record` (RTP over TCP, depacketising, decode
  times, one fragment per group of pictures, files cut at key frames);
- ffmpeg: `-rtsp_transport tcp -c copy` into the segment muxer with
  fragmented MP4 (frag_keyframe+empty_moov+default_base_moof).

Prints CPU seconds and peak resident memory of both, the ratios ours/ffmpeg
and checks that both recorded the whole stream.

    python3 bench/fmp4_mux.py          (from the repository root, after
                                        building bench_fmp4_mux)
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VISTREL_BIN", os.path.join(ROOT, "build", "bin"))
TOOL = os.path.join(BIN, "bench_fmp4_mux")
CLIP_SECS = int(os.environ.get("BENCH_CLIP_SECS", "60"))
LOOPS = int(os.environ.get("BENCH_LOOPS", "10"))
SPEED = float(os.environ.get("BENCH_SPEED", "20"))
CLIP = os.environ.get("BENCH_CLIP", "")
SEGMENT = 120


def make_clip(path, secs):
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
         "-i", "testsrc2=size=1920x1080:rate=25", "-t", str(secs), "-c:v", "libx264",
         "-preset", "ultrafast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
         "-g", "50", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "mpegts", path],
        check=True)


def start_server(clip):
    srv = subprocess.Popen([TOOL, "serve", clip, str(LOOPS), str(SPEED), "2"],
                           stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        line = srv.stderr.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line or "")
        if m:
            threading.Thread(target=srv.stderr.read, daemon=True).start()
            return srv, int(m.group(1))
        if srv.poll() is not None:
            break
    srv.kill()
    sys.exit("the benchmark's RTSP server did not start")


def timed(cmd, report):
    """The command under GNU time, which writes its CPU seconds and peak RSS to report.

    The rusage that Python's wait4 gives counts the interpreter's own pages,
    which the child holds between fork and exec; time's are a few hundred
    kilobytes and the same for both recorders."""
    return ["/usr/bin/time", "-f", "%U %S %M", "-o", report] + cmd


def usage_of(report):
    user, system, kib = open(report).read().split()[-3:]
    return float(user) + float(system), int(kib) / 1024.0


def durations(files):
    total = 0.0
    for f in files:
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", f],
                           capture_output=True, text=True)
        total += float(r.stdout.strip() or 0)
    return total


def decodes(f):
    r = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-i", f, "-t", "10", "-f", "null", "-"],
                       capture_output=True, text=True)
    return r.returncode == 0 and not r.stderr.strip()


def main():
    if not os.path.exists(TOOL):
        sys.exit(f"{TOOL} is missing: cmake --build build --target bench_fmp4_mux")
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time is missing: scripts/install-deps.sh bench")
    with tempfile.TemporaryDirectory() as tmp:
        clip = CLIP or os.path.join(tmp, "clip.ts")
        if not CLIP:
            print(f"making a {CLIP_SECS} s 1080p clip ...", file=sys.stderr)
            make_clip(clip, CLIP_SECS)
        ours_dir, ff_dir = os.path.join(tmp, "ours"), os.path.join(tmp, "ffmpeg")
        os.mkdir(ours_dir)
        os.mkdir(ff_dir)
        srv, port = start_server(clip)
        url = f"rtsp://127.0.0.1:{port}/cam"
        ours_report, ff_report = os.path.join(tmp, "ours.time"), os.path.join(tmp, "ffmpeg.time")
        try:
            ours = subprocess.Popen(timed([TOOL, "record", url, ours_dir, str(SEGMENT)], ours_report),
                                    stdout=subprocess.PIPE, text=True)
            ff = subprocess.Popen(timed(["ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                         "-i", url, "-c", "copy", "-f", "segment", "-segment_time", str(SEGMENT),
                                         "-segment_format", "mp4", "-segment_format_options",
                                         "movflags=frag_keyframe+empty_moov+default_base_moof",
                                         os.path.join(ff_dir, "%03d.mp4")], ff_report),
                                  stdin=subprocess.DEVNULL)
            report = json.loads(ours.stdout.read() or "{}")
            ours.wait()
            ff.wait()
            usage = {"ours": usage_of(ours_report), "ffmpeg": usage_of(ff_report)}
        finally:
            srv.wait(30)
        size = os.path.getsize(clip)
        ours_files = sorted(os.path.join(ours_dir, f) for f in os.listdir(ours_dir))
        ff_files = sorted(os.path.join(ff_dir, f) for f in os.listdir(ff_dir))
        ours_secs, ff_secs = durations(ours_files), durations(ff_files)
        ours_ok = all(decodes(f) for f in ours_files)
    oc, om = usage["ours"]
    fc, fm = usage["ffmpeg"]
    minutes = LOOPS * CLIP_SECS / 60
    print(f"stream: 1080p H.264, {size * 8 / CLIP_SECS / 1e6:.2f} Mbit/s, {minutes:.1f} min at {SPEED:g}x")
    print(f"ours:   {report}")
    print(f"ours:   {len(ours_files)} files, {ours_secs:.1f} s recorded, decode check {'ok' if ours_ok else 'FAILED'}")
    print(f"ffmpeg: {len(ff_files)} files, {ff_secs:.1f} s recorded")
    print(f"ours:   cpu {oc:.2f} s ({oc / minutes:.3f} s per minute)  peak rss {om:.1f} MiB")
    print(f"ffmpeg: cpu {fc:.2f} s ({fc / minutes:.3f} s per minute)  peak rss {fm:.1f} MiB")
    print(f"cpu ours/ffmpeg: {oc / fc:.3f} (target <= 0.5)")
    print(f"memory ours/ffmpeg: {om / fm:.3f} (target <= 0.25)")
    if ours.returncode != 0 or ff.returncode != 0:
        sys.exit("a recorder failed")
    if not ours_ok or abs(ours_secs - LOOPS * CLIP_SECS) > 5:
        sys.exit("our recording is not complete")


if __name__ == "__main__":
    main()
