"""Recording benchmark: eight cameras recorded by one vistrel-record against
eight ffmpeg segmenters, in the same run.

A 1080p H.264 clip of about 4 Mbit/s with B-frames and a 2 s group of
pictures, with AAC audio, is made with ffmpeg (BENCH_CLIP_SECS long, 60 s by
default; BENCH_CLIP names a ready MPEG-TS clip instead). bench_rtsp_serve
plays it BENCH_LOOPS times in a row (3) at BENCH_SPEED times real time (1)
to 2 x BENCH_CAMERAS viewers (8 cameras), each on a path of its own, once
all of them play. Recorded, in files of BENCH_SEGMENT seconds (60):

- ours: ONE `vistrel-record -audio` process with the camera URLs: the
  product's writer and store (fsync per fragment, renames);
- ffmpeg: one `ffmpeg -rtsp_transport tcp -i URL -c copy` per camera into
  the segment muxer with fragmented MP4
  (frag_keyframe+empty_moov+default_base_moof).

Prints CPU seconds and peak resident memory summed over each side's
processes and the ratios ours/ffmpeg against their targets; checks that
both sides recorded the whole stream time for every camera (video and
audio, from ffprobe's packet durations, within BENCH_TOLERANCE seconds, 3)
and that every file of ours decodes without a word from ffmpeg (whole files
when all of ours comes to BENCH_FULL_DECODE_SECS of stream or less, 300;
else the first 10 s of each). Exits non-zero when a recorder failed or a
recording is incomplete, not when a ratio misses its target.

Above 1x the server's RTCP sender reports follow the wall clock, not the
sped-up media, and ffmpeg moves its time stamps with each report; keep the
speed at 1 unless only the CPU figures matter. BENCH_DIR: where the files go
(a temporary directory on the disk of /tmp by default); BENCH_KEEP=1 keeps
the files and logs there.

    python3 bench/recording.py          (from the repository root, after
                                         building bench_rtsp_serve and
                                         vistrel-record)
"""
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VISTREL_BIN", os.path.join(ROOT, "build", "bin"))
SERVER = os.path.join(BIN, "bench_rtsp_serve")
RECORD = os.path.join(BIN, "vistrel-record")
CLIP_SECS = int(os.environ.get("BENCH_CLIP_SECS", "60"))
LOOPS = int(os.environ.get("BENCH_LOOPS", "3"))
SPEED = float(os.environ.get("BENCH_SPEED", "1"))
CAMERAS = int(os.environ.get("BENCH_CAMERAS", "8"))
SEGMENT = int(os.environ.get("BENCH_SEGMENT", "60"))
TOLERANCE = float(os.environ.get("BENCH_TOLERANCE", "3"))
FULL_DECODE_SECS = float(os.environ.get("BENCH_FULL_DECODE_SECS", "300"))
CLIP = os.environ.get("BENCH_CLIP", "")
WORK = os.environ.get("BENCH_DIR") or None
KEEP = os.environ.get("BENCH_KEEP", "") not in ("", "0")
DRAIN = 5
CPU_TARGET, MEM_TARGET = 0.35, 0.2


def make_clip(path, secs):
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(secs),
         "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
         "-g", "50", "-keyint_min", "50", "-bf", "2", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "64k", "-ac", "2", "-f", "mpegts", path],
        check=True)


def start_server(clip, log):
    srv = benchlib.start([SERVER, clip, str(LOOPS), str(SPEED), str(2 * CAMERAS), str(DRAIN)],
                         stderr=subprocess.PIPE, text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        line = srv.stderr.readline()
        log.append(line)
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line or "")
        if m:
            threading.Thread(target=lambda: log.extend(srv.stderr), daemon=True).start()
            return srv, int(m.group(1))
        if srv.poll() is not None:
            break
    benchlib.stop(srv)
    sys.exit("the benchmark's RTSP server did not start:\n" + "".join(log))


def timed(cmd, report):
    """The command under GNU time, which writes its CPU seconds and peak RSS to report.

    Python's own rusage of a child counts the interpreter's pages that the
    child holds between fork and exec; GNU time's are a few hundred
    kilobytes, and the same for every recorder."""
    return ["/usr/bin/time", "-f", "%U %S %M", "-o", report] + cmd


def usage_of(report):
    try:
        user, system, kib = open(report).read().split()[-3:]
        return float(user) + float(system), int(kib) / 1024.0
    except (OSError, ValueError):
        return 0.0, 0.0


def signal_group(p, sig):
    """GNU time ignores SIGINT while it waits: the signal goes to its group."""
    try:
        os.killpg(p.pid, sig)
    except ProcessLookupError:
        pass


def recorded(f):
    """Seconds of video and of audio in a file: the sum of its packets' durations."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                        "stream=index,codec_type:packet=stream_index,duration_time", "-of", "json", f],
                       capture_output=True, text=True)
    try:
        j = json.loads(r.stdout or "{}")
    except ValueError:
        return 0.0, 0.0
    kinds = {s["index"]: s.get("codec_type") for s in j.get("streams", [])}
    secs = {"video": 0.0, "audio": 0.0}
    for p in j.get("packets", []):
        kind = kinds.get(p.get("stream_index"))
        if kind in secs:
            try:
                secs[kind] += float(p.get("duration_time", 0))
            except ValueError:
                pass
    return secs["video"], secs["audio"]


def decode_errors(f, whole):
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", f]
    if not whole:
        cmd += ["-t", "10"]
    r = subprocess.run(cmd + ["-f", "null", "-"], capture_output=True, text=True)
    return (r.stderr.strip() or (f"exit status {r.returncode}" if r.returncode else ""))


def files_under(d):
    out = []
    for root, _, names in os.walk(d):
        out += [os.path.join(root, n) for n in names if n.endswith(".mp4")]
    return sorted(out)


def main():
    for tool in (SERVER, RECORD):
        if not os.path.exists(tool):
            sys.exit(f"{tool} is missing: cmake --build build --target bench_rtsp_serve vistrel-record")
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time is missing: scripts/install-deps.sh bench")
    cams = [f"cam{i + 1}" for i in range(CAMERAS)]
    failures = []
    work = tempfile.TemporaryDirectory(prefix="vistrel-bench-recording-", dir=WORK)
    if KEEP:
        work = contextlib.nullcontext(tempfile.mkdtemp(prefix="vistrel-bench-recording-", dir=WORK))
    with work as tmp:
        clip = CLIP or os.path.join(tmp, "clip.ts")
        if not CLIP:
            print(f"making a {CLIP_SECS} s 1080p clip ...", file=sys.stderr)
            make_clip(clip, CLIP_SECS)
        ours_dir, ff_dir = os.path.join(tmp, "ours"), os.path.join(tmp, "ffmpeg")
        os.mkdir(ours_dir)
        os.mkdir(ff_dir)
        srv_log = []
        srv, port = start_server(clip, srv_log)
        base = f"rtsp://127.0.0.1:{port}"
        procs = []
        try:
            # Ours: one process for every camera; its log tells when each
            # camera's session has ended with the stream.
            ours_report = os.path.join(tmp, "ours.time")
            ours_err = os.path.join(tmp, "ours.log")
            ours = benchlib.start(
                timed([RECORD, "-dir", ours_dir, "-audio", "-file-length", f"{SEGMENT}s"] +
                      [f"{c}={base}/{c}" for c in cams], ours_report),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.append(ours)
            ours_lines, ours_log, ended = [], [], set()

            def read_log():
                with open(ours_err, "w") as out:
                    for line in ours.stderr:
                        out.write(line)
                        ours_log.append(line)
                        if "session ended" in line:
                            m = re.search(r"camera=(\S+)", line)
                            if m:
                                ended.add(m.group(1))

            readers = [threading.Thread(target=lambda: ours_lines.extend(ours.stdout), daemon=True),
                       threading.Thread(target=read_log, daemon=True)]
            for t in readers:
                t.start()
            ffs = []
            for c in cams:
                os.mkdir(os.path.join(ff_dir, c))
                report = os.path.join(tmp, f"ffmpeg-{c}.time")
                err = open(os.path.join(tmp, f"ffmpeg-{c}.log"), "w")
                p = benchlib.start(
                    timed(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                           "-i", f"{base}/ff-{c}", "-c", "copy", "-f", "segment", "-segment_time", str(SEGMENT),
                           "-segment_format", "mp4", "-segment_format_options",
                           "movflags=frag_keyframe+empty_moov+default_base_moof",
                           os.path.join(ff_dir, c, "%03d.mp4")], report),
                    stdin=subprocess.DEVNULL, stderr=err)
                err.close()
                procs.append(p)
                ffs.append((c, p, report))

            # The server ends the stream after its drain; ffmpeg ends with
            # it, vistrel-record keeps retrying until interrupted.
            # A recorder that gives up early leaves the server waiting for
            # its viewer: that ends the run.
            deadline = time.time() + LOOPS * CLIP_SECS / SPEED + DRAIN + 180
            while srv.poll() is None:
                gone = [p for p in procs if p.poll() is not None]
                if gone or time.time() > deadline:
                    failures.append("a recorder ended before the stream" if gone else "the stream did not end")
                    benchlib.stop(srv)
                    break
                time.sleep(0.2)
            deadline = time.time() + 60
            while time.time() < deadline and len(ended) < CAMERAS and ours.poll() is None:
                time.sleep(0.1)
            if len(ended) < CAMERAS and ours.poll() is None:
                failures.append("ours: the sessions of " + " ".join(sorted(set(cams) - ended)) +
                                " did not end with the stream")
            signal_group(ours, signal.SIGINT)
            try:
                ours.wait(60)
            except subprocess.TimeoutExpired:
                failures.append("vistrel-record did not stop within 60 s of SIGINT")
            for t in readers:
                t.join(10)
            for c, p, _ in ffs:
                try:
                    p.wait(max(1, deadline - time.time()))
                except subprocess.TimeoutExpired:
                    failures.append(f"ffmpeg {c} did not end with the stream")
                    signal_group(p, signal.SIGINT)
                    p.wait(30)
        finally:
            for p in procs + [srv]:
                if p.poll() is None:
                    benchlib.stop(p)

        served = re.search(r"served ([\d.]+) s of video and ([\d.]+) s of audio", "".join(srv_log))
        stream_secs = float(served.group(1)) if served else LOOPS * CLIP_SECS
        audio_secs = float(served.group(2)) if served else stream_secs
        if served and audio_secs == 0:
            failures.append("the clip has no AAC audio")
        if srv.returncode != 0:
            failures.append(f"the server failed ({srv.returncode}): " + "".join(srv_log)[-2000:])
        if ours.returncode != 0:
            failures.append(f"vistrel-record failed ({ours.returncode}): " + "".join(ours_log)[-2000:])
        for c, p, _ in ffs:
            if p.returncode != 0:
                log = open(os.path.join(tmp, f"ffmpeg-{c}.log")).read()
                failures.append(f"ffmpeg {c} failed ({p.returncode}): {log[-2000:]}")

        fc = fm = 0.0
        oc, om = usage_of(ours_report)
        ff_peaks = []
        for _, _, report in ffs:
            cpu, mem = usage_of(report)
            fc += cpu
            fm += mem
            ff_peaks.append(mem)

        # What each side recorded, camera by camera.
        sides = {"ours": {}, "ffmpeg": {}}
        ours_files = []
        for c in cams:
            sides["ours"][c] = files_under(os.path.join(ours_dir, c))
            sides["ffmpeg"][c] = files_under(os.path.join(ff_dir, c))
            ours_files += sides["ours"][c]
        left_open = [f for f in ours_files if f.endswith(".part.mp4")]
        if left_open:
            failures.append("ours: files left open: " + " ".join(left_open))
        if len(ours_lines) != len(ours_files):
            failures.append(f"ours: {len(ours_lines)} files reported, {len(ours_files)} on disk")
        totals = {}
        for side, per_cam in sides.items():
            rows = []
            for c in cams:
                v = a = 0.0
                for f in per_cam[c]:
                    fv, fa = recorded(f)
                    v += fv
                    a += fa
                rows.append((c, len(per_cam[c]), v, a))
                for kind, secs, sent in (("video", v, stream_secs), ("audio", a, audio_secs)):
                    if abs(secs - sent) > TOLERANCE:
                        failures.append(f"{side} {c}: {secs:.2f} s of {kind} recorded of {sent:.2f} s")
            totals[side] = rows
        whole = len(ours_files) > 0 and sum(r[2] for r in totals["ours"]) <= FULL_DECODE_SECS
        bad = 0
        for f in ours_files:
            e = decode_errors(f, whole)
            if e:
                bad += 1
                failures.append(f"ours: {os.path.relpath(f, tmp)} does not decode cleanly: {e[:500]}")
        clip_bits = os.path.getsize(clip) * 8

    print(f"stream: 1080p H.264 with B-frames + AAC, {clip_bits / CLIP_SECS / 1e6:.2f} Mbit/s, "
          f"{stream_secs:.2f} s of video and {audio_secs:.2f} s of audio per camera at {SPEED:g}x, "
          f"{CAMERAS} cameras, files of {SEGMENT} s")
    for side, rows in totals.items():
        files = sum(r[1] for r in rows)
        v = [r[2] for r in rows]
        a = [r[3] for r in rows]
        print(f"{side + ':':8}{files} files; video recorded per camera {min(v):.2f}..{max(v):.2f} s, "
              f"audio {min(a):.2f}..{max(a):.2f} s")
    print(f"ours:   decode check of {len(ours_files)} files ({'whole' if whole else 'first 10 s'}): "
          f"{'ok' if bad == 0 else f'{bad} FAILED'}")
    cam_minutes = CAMERAS * stream_secs / 60
    print(f"ours:   1 process,  cpu {oc:7.2f} s ({oc / cam_minutes:.3f} s per camera-minute)  "
          f"peak rss {om:7.1f} MiB")
    print(f"ffmpeg: {len(ffs)} processes, cpu {fc:7.2f} s ({fc / cam_minutes:.3f} s per camera-minute)  "
          f"peak rss {fm:7.1f} MiB summed ({max(ff_peaks):.1f} MiB the largest)")
    cpu_ratio, mem_ratio = oc / fc if fc else float("inf"), om / fm if fm else float("inf")
    print(f"cpu ours/ffmpeg:    {cpu_ratio:.3f} (target <= {CPU_TARGET}) "
          f"{'met' if cpu_ratio <= CPU_TARGET else 'MISSED'}")
    print(f"memory ours/ffmpeg: {mem_ratio:.3f} (target <= {MEM_TARGET}) "
          f"{'met' if mem_ratio <= MEM_TARGET else 'MISSED'}")
    if KEEP:
        print(f"files and logs kept in {tmp}")
    if failures:
        for f in failures:
            print("FAIL: " + f, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
