#!/usr/bin/python3
"""A test camera: GStreamer's RTSP server (on 127.0.0.1 unless --host says
otherwise), RTP over TCP only.

It either encodes a test picture live (x264enc/x265enc, optional AAC or Opus
tone) or re-sends a clip without encoding (filesrc ! qtdemux). With --user
and --password every path needs Digest authentication; with --tls-cert and
--tls-key it speaks RTSP over TLS (rtsps).

Once listening it prints "rtsp_camera: listening on 127.0.0.1:<port>" on
standard error; --port 0 picks a free port.
"""

import argparse
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def live_launch(a):
    w, h = a.size.split("x")
    caps = f"video/x-raw,width={w},height={h},framerate={a.fps}/1,format=I420"
    src = f"videotestsrc is-live=true pattern=ball ! {caps}"
    if a.codec == "h264":
        enc = (f"x264enc tune=zerolatency speed-preset=ultrafast bframes={a.bframes} "
               f"b-adapt=false key-int-max={a.gop} bitrate={a.kbps}")
        if a.bframes > 0:
            # zerolatency forbids B-frames; name the options it would turn off.
            enc = (f"x264enc speed-preset=ultrafast bframes={a.bframes} b-adapt=false "
                   f"key-int-max={a.gop} bitrate={a.kbps} rc-lookahead=0 sync-lookahead=0")
        video = f"{src} ! {enc} ! rtph264pay name=pay0 pt=96 config-interval=-1"
    else:
        opts = f"bframes={a.bframes}:keyint={a.gop}:min-keyint={a.gop}"
        # x265 refuses B-frames together with zerolatency.
        tune = "tune=zerolatency " if a.bframes == 0 else ""
        enc = (f"x265enc {tune}speed-preset=ultrafast key-int-max={a.gop} "
               f"bitrate={a.kbps} option-string={opts}")
        video = f"{src} ! {enc} ! rtph265pay name=pay0 pt=96 config-interval=-1"
    audio = ""
    if a.audio == "aac":
        audio = ("audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! "
                 "voaacenc ! rtpmp4gpay name=pay1 pt=97")
    elif a.audio == "opus":
        audio = ("audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! "
                 "opusenc ! rtpopuspay name=pay1 pt=97")
    return f"( {video} {audio} )"


def clip_launch(a):
    parse, pay = ("h264parse", "rtph264pay") if a.codec == "h264" else ("h265parse", "rtph265pay")
    video = (f"d.video_0 ! queue ! {parse} ! {pay} name=pay0 pt=96 config-interval=-1")
    audio = ""
    if a.audio == "aac":
        audio = "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97"
    elif a.audio == "opus":
        audio = "d.audio_0 ! queue ! opusparse ! rtpopuspay name=pay1 pt=97"
    return f"( filesrc location={a.clip} ! qtdemux name=d {video} {audio} )"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="the address to listen on")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--path", default="/cam")
    p.add_argument("--codec", choices=["h264", "h265"], default="h264")
    p.add_argument("--audio", choices=["none", "aac", "opus"], default="none")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--clip", default="", help="an MP4 file re-sent as it is")
    p.add_argument("--size", default="320x240")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--gop", type=int, default=25)
    p.add_argument("--bframes", type=int, default=0)
    p.add_argument("--kbps", type=int, default=500)
    p.add_argument("--tls-cert", default="")
    p.add_argument("--tls-key", default="")
    a = p.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(a.host)
    server.set_service(str(a.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(clip_launch(a) if a.clip else live_launch(a))
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)

    if a.user or a.tls_cert:
        auth = GstRtspServer.RTSPAuth()
        role = "user" if a.user else "anonymous"
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, role)
        if a.user:
            # Server-wide auth without a default token: unknown users get 401.
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(a.user, a.password, token)
        else:
            auth.set_default_token(token)
        if a.tls_cert:
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(a.tls_cert, a.tls_key))
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_permission_for_role(role, GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
        perms.add_permission_for_role(role, GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
        factory.set_permissions(perms)

    server.get_mount_points().add_factory(a.path, factory)
    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print("rtsp_camera: cannot listen", file=sys.stderr, flush=True)
        return 1
    for s in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, s, loop.quit)
    print(f"rtsp_camera: listening on {a.host}:{server.get_bound_port()}", file=sys.stderr, flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
