// The recordings player: one camera's files as a day bar, and playback of a
// chosen range through the relay's HLS playlist with hls.js.
//
// The token arrives in the page's own address (?token=, as on the status
// page). It leaves the page only in Authorization headers of requests to
// this origin: never in an API URL, where proxies and logs would keep it.
(function () {
  'use strict';

  // How often a followed recording is asked for new fragments.
  const POLL_MS = 3000;
  // Files closer than this show as one span (the playlist joins them too).
  const JOIN_MS = 2000;
  // This close to the newest complete fragment counts as the live edge.
  const EDGE_MS = 4000;
  // A followed playlist is replaced once less than this is left to play and
  // the recording has grown past it.
  const RELOAD_AHEAD_MS = 2500;
  // "Play latest" starts this far behind the newest fragment.
  const LATEST_BACK_MS = 3000;

  const $ = (id) => document.getElementById(id);
  const main = document.querySelector('main');
  const camera = main.dataset.camera;
  const token = new URLSearchParams(location.search).get('token') || '';
  const camPath = '../api/v1/cameras/' + encodeURIComponent(camera) + '/';
  const video = $('video');

  let dayStart = 0; // the shown day, local midnight in ms
  let spans = []; // the shown day's recorded spans
  let hls = null;
  let session = null; // what is playing: {from, to, follow, frags, loadedEnd, newest}
  let pollTimer = 0;
  let atEdge = false;

  if (token) $('back').href = '../?token=' + encodeURIComponent(token);

  // ---- requests ----

  function sameOrigin(url) {
    return new URL(url, location.href).origin === location.origin;
  }

  function authHeaders(url) {
    return token && sameOrigin(url) ? { Authorization: 'Bearer ' + token } : {};
  }

  async function getJSON(url) {
    let res;
    try {
      res = await fetch(url, { headers: authHeaders(url), cache: 'no-store', credentials: 'omit' });
    } catch (e) {
      return { ok: false, status: 0, error: 'the relay cannot be reached' };
    }
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = null;
    }
    const error = body && typeof body.error === 'string' ? body.error : res.statusText;
    return { ok: res.ok, status: res.status, body, error };
  }

  function explain(r) {
    if (r.status === 401) return 'The relay wants its token: open this page from the status page, or add ?token=… to its address.';
    if (r.status === 403) return 'This token may not watch this camera.';
    if (r.status === 404 && r.error === 'no such camera') return 'Nothing has been recorded for this camera.';
    if (r.status === 404 && r.error === 'nothing recorded in that range') return 'Nothing was recorded in that range.';
    return 'The relay answered: ' + (r.error || r.status);
  }

  // ---- time ----

  const pad = (n) => String(n).padStart(2, '0');
  const clock = (ms) => {
    const d = new Date(ms);
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  };
  const dateText = (ms) => {
    const d = new Date(ms);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  };
  const midnight = (ms) => {
    const d = new Date(ms);
    return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  };
  // The next local midnight; days with a clock change are 23 or 25 hours long.
  const nextDay = (start) => {
    const d = new Date(start);
    return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
  };
  const prevDay = (start) => {
    const d = new Date(start);
    return new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime();
  };
  const parseDay = (text) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    return m ? new Date(+m[1], +m[2] - 1, +m[3]).getTime() : NaN;
  };
  // "HH:MM" or "HH:MM:SS" on the given day, in ms.
  const atTime = (day, text) => {
    const m = /^(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text);
    if (!m) return NaN;
    const d = new Date(day);
    return new Date(d.getFullYear(), d.getMonth(), d.getDate(), +m[1], +m[2], +(m[3] || 0)).getTime();
  };
  const length = (ms) => {
    const s = Math.round(ms / 1000);
    return s >= 3600 ? Math.floor(s / 3600) + ' h ' + pad(Math.floor(s / 60) % 60) + ' min'
      : s >= 60 ? Math.floor(s / 60) + ' min ' + pad(s % 60) + ' s' : s + ' s';
  };

  // The status line is a live region: it changes on events, not with the
  // playing time, so that a screen reader is not flooded.
  function say(text, isError) {
    const s = $('status');
    if (s.textContent !== text) s.textContent = text;
    s.classList.toggle('error', !!isError);
  }

  // ---- the day bar ----

  function joinSpans(segments) {
    const out = [];
    const sorted = segments.slice().sort((a, b) => a.start - b.start);
    for (const s of sorted) {
      const end = s.start + s.duration;
      const last = out[out.length - 1];
      if (last && s.start - last.end <= JOIN_MS) {
        last.end = Math.max(last.end, end);
        last.open = last.open || !!s.open;
      } else {
        out.push({ start: s.start, end, open: !!s.open });
      }
    }
    return out;
  }

  function spanLabel(s) {
    return 'Recorded ' + clock(s.start) + ' to ' + clock(s.end) + (s.open ? ', still recording' : '');
  }

  // Redraws keep the keyboard focus on the same control.
  function drawDay() {
    const focused = document.activeElement && document.activeElement.dataset.key;
    const end = nextDay(dayStart);
    const span = end - dayStart;
    const pct = (ms) => ((Math.min(Math.max(ms, dayStart), end) - dayStart) / span) * 100 + '%';
    const bar = $('bar');
    bar.replaceChildren();
    for (const s of spans) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'span' + (s.open ? ' open' : '');
      b.style.left = pct(s.start);
      b.style.width = 'calc(' + pct(s.end) + ' - ' + pct(s.start) + ')';
      b.setAttribute('aria-label', spanLabel(s));
      b.title = spanLabel(s);
      b.dataset.start = s.start;
      b.dataset.key = 'bar-' + s.start;
      b.addEventListener('click', (ev) => {
        ev.stopPropagation();
        // A pointer picks a moment inside a span wide enough to aim at; a
        // key press its start.
        let from = s.start;
        if (ev.detail > 0 && b.getBoundingClientRect().width >= 8) {
          const r = bar.getBoundingClientRect();
          from = Math.min(Math.max(dayStart + ((ev.clientX - r.left) / r.width) * span, s.start), s.end - 1000);
        }
        choose(Math.max(from, s.start), s.open ? null : s.end);
      });
      bar.append(b);
    }
    const now = Date.now();
    if (now >= dayStart && now < end) {
      const n = document.createElement('div');
      n.className = 'now';
      n.style.left = pct(now);
      bar.append(n);
    }
    const cursor = document.createElement('div');
    cursor.className = 'cursor';
    cursor.id = 'cursor';
    cursor.hidden = true;
    bar.append(cursor);

    const hours = $('hours');
    hours.replaceChildren();
    for (let h = 0; h <= 24; h += 3) {
      const t = h === 24 ? end : atTime(dayStart, pad(h) + ':00');
      const label = document.createElement('span');
      label.textContent = pad(h) + ':00';
      label.style.left = pct(t);
      hours.append(label);
    }

    const rows = $('spans');
    rows.replaceChildren();
    if (spans.length === 0) {
      const tr = rows.insertRow();
      const td = tr.insertCell();
      td.colSpan = 4;
      td.textContent = 'Nothing recorded on ' + dateText(dayStart) + '.';
    }
    for (const s of spans) {
      const tr = rows.insertRow();
      tr.insertCell().textContent = clock(s.start);
      tr.insertCell().textContent = s.open ? clock(s.end) + ' (recording)' : clock(s.end);
      tr.insertCell().textContent = length(s.end - s.start);
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = 'Play';
      b.setAttribute('aria-label', 'Play from ' + clock(s.start));
      b.dataset.key = 'row-' + s.start;
      b.addEventListener('click', () => choose(s.start, s.open ? null : s.end));
      tr.insertCell().append(b);
    }
    placeCursor();
    if (focused) {
      const again = document.querySelector('[data-key="' + focused + '"]');
      if (again) again.focus();
    }
  }

  async function loadDay(start) {
    dayStart = start;
    $('day').value = dateText(start);
    const r = await getJSON(camPath + 'recordings?from=' + start + '&to=' + nextDay(start));
    if (dayStart !== start) return;
    if (!r.ok) {
      spans = [];
      drawDay();
      say(explain(r), true);
      return;
    }
    spans = joinSpans((r.body && r.body.segments) || []);
    drawDay();
  }

  async function loadCamera() {
    const r = await getJSON('../api/v1/recordings');
    const cams = r.ok && r.body && Array.isArray(r.body.cameras) ? r.body.cameras : [];
    const cam = cams.find((c) => c.id === camera);
    if (cam) {
      if (cam.name) {
        $('title').textContent = 'Recordings of ' + cam.name;
        document.title = cam.name + ' — Recordings — Brenvox Camera Viewer';
      }
      $('state').textContent = cam.state || 'unknown';
      $('state').className = cam.state === 'recording' ? 'ok' : 'warn';
    } else {
      $('state').textContent = r.ok ? 'off' : 'unknown';
      $('state').className = 'warn';
      if (!r.ok && r.status === 401) say(explain(r), true);
    }
    return cam;
  }

  // ---- playback ----

  function playlistURL(from, to) {
    let url = camPath + 'playlist.m3u8?from=' + Math.max(0, Math.floor(from));
    if (to !== null) url += '&to=' + Math.ceil(to);
    return url;
  }

  // The wall-clock time (ms) at a media time, from the pieces' program
  // date-times; the playlist's media time runs on across gaps between files.
  function wallAt(s, t) {
    let best = null;
    for (const f of s.frags) {
      if (f.start <= t) best = f;
      else break;
    }
    if (!best) return s.frags.length ? s.frags[0].pdt : NaN;
    return best.pdt + Math.min(t - best.start, best.dur) * 1000;
  }

  // The media time of a wall-clock moment; a moment in a gap maps to the
  // start of what follows it.
  function mediaAt(s, ms) {
    for (const f of s.frags) {
      if (ms < f.pdt) return f.start;
      if (ms < f.pdt + f.dur * 1000) return f.start + (ms - f.pdt) / 1000;
    }
    const last = s.frags[s.frags.length - 1];
    return last ? last.start + last.dur : 0;
  }

  function stop(continued) {
    if (hls) {
      hls.destroy();
      hls = null;
    }
    clearInterval(pollTimer);
    pollTimer = 0;
    session = null;
    if (!continued) {
      $('live').hidden = true;
      atEdge = false;
    }
  }

  function choose(from, to) {
    $('from').value = clock(from);
    $('to').value = to === null ? '' : clock(to);
    play(from, to);
  }

  // continued: the next playlist of a followed recording, not a new choice.
  function play(from, to, continued) {
    stop(continued);
    const s = {
      from, to, follow: to === null || to > Date.now(), frags: [], loadedEnd: 0, newest: 0,
      started: false, announced: !!continued,
    };
    session = s;
    const url = playlistURL(from, to);
    if (!continued) say('Loading ' + clock(from) + (to === null ? ' onwards' : ' to ' + clock(to)) + '…');

    if (window.Hls && Hls.isSupported()) {
      const h = new Hls({
        autoStartLoad: false,
        // hls.js calls this before opening the request; opening it here lets
        // the header be set.
        xhrSetup: (xhr, u) => {
          xhr.open('GET', u, true);
          const a = authHeaders(u);
          if (a.Authorization) xhr.setRequestHeader('Authorization', a.Authorization);
        },
        fetchSetup: (context, init) => {
          const headers = new Headers(init.headers || {});
          const a = authHeaders(context.url);
          if (a.Authorization) headers.set('Authorization', a.Authorization);
          return new Request(context.url, Object.assign({}, init, { headers }));
        },
      });
      hls = h;
      h.on(Hls.Events.LEVEL_LOADED, (ev, data) => {
        if (session !== s) return;
        s.frags = data.details.fragments
          .filter((f) => Number.isFinite(f.programDateTime))
          .map((f) => ({ start: f.start, dur: f.duration, pdt: f.programDateTime }));
        const last = s.frags[s.frags.length - 1];
        s.loadedEnd = last ? last.pdt + last.dur * 1000 : 0;
        s.newest = Math.max(s.newest, s.loadedEnd);
        if (!s.started) {
          s.started = true;
          h.startLoad(mediaAt(s, from));
          // A play replaced by the next playlist rejects too; only a browser
          // that wants a click first needs saying.
          video.play().catch((e) => {
            if (e && e.name === 'NotAllowedError' && session === s) say('Press play to start.');
          });
        }
      });
      h.on(Hls.Events.ERROR, (ev, data) => {
        if (session !== s || !data.fatal) return;
        const code = data.response && data.response.code;
        let error = '';
        try {
          error = JSON.parse((data.response && data.response.text) || '{}').error || '';
        } catch (e) {
          error = '';
        }
        if (code) say(explain({ status: code, error }), true);
        else say('Playback failed: ' + data.details, true);
        if (!s.started || data.type !== Hls.ErrorTypes.MEDIA_ERROR) {
          h.destroy();
          if (hls === h) hls = null;
        } else {
          h.recoverMediaError();
        }
      });
      h.loadSource(url);
      h.attachMedia(video);
    } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
      // Native HLS cannot send the Authorization header: it works only
      // where something in front of the relay lets the requests through.
      video.src = url;
      video.play().catch(() => {});
    } else {
      say('This browser cannot play HLS video.', true);
      return;
    }
    if (s.follow) pollTimer = setInterval(() => follow(s), POLL_MS);
  }

  // A followed range: ask for the newest fragment, and move on to a new
  // playlist once the loaded one is nearly played.
  async function follow(s) {
    if (session !== s || !s.loadedEnd) return;
    const r = await getJSON(camPath + 'recordings?from=' + Math.floor(s.loadedEnd - 1000));
    if (session !== s || !r.ok || !r.body) return;
    let grew = false;
    for (const seg of r.body.segments || []) {
      const end = seg.start + seg.duration;
      s.newest = Math.max(s.newest, end);
      // The shown day's span of the file being written grows with it.
      for (const sp of spans) {
        if (sp.open && seg.open && seg.start >= sp.start && seg.start <= sp.end + JOIN_MS && end > sp.end) {
          sp.end = end;
          grew = true;
        }
      }
    }
    if (grew) drawDay();
    const at = wallAt(s, video.currentTime);
    const ahead = s.loadedEnd - at;
    const grown = s.newest > s.loadedEnd + 500 && (s.to === null || s.loadedEnd < s.to);
    if (grown && (video.ended || (!video.paused && ahead < RELOAD_AHEAD_MS))) {
      play(Math.min(at, s.loadedEnd), s.to, true);
      if (session) session.newest = s.newest;
      return;
    }
    showEdge();
  }

  function showEdge() {
    const s = session;
    const at = s && s.frags.length ? wallAt(s, video.currentTime) : NaN;
    const edge = !!s && s.follow && Number.isFinite(at) && Math.max(s.newest, s.loadedEnd) - at <= EDGE_MS;
    $('live').hidden = !edge;
    if (edge !== atEdge) {
      atEdge = edge;
      if (edge) say('At the live edge: playing the newest recorded moment.');
    }
  }

  function placeCursor() {
    const c = $('cursor');
    const s = session;
    if (!c) return;
    const at = s && s.frags.length ? wallAt(s, video.currentTime) : NaN;
    const end = nextDay(dayStart);
    c.hidden = !(at >= dayStart && at < end);
    if (!c.hidden) c.style.left = ((at - dayStart) / (end - dayStart)) * 100 + '%';
  }

  video.addEventListener('timeupdate', () => {
    const s = session;
    if (!s || !s.frags.length) return;
    const at = wallAt(s, video.currentTime);
    if (!Number.isFinite(at)) return;
    const pos = $('position');
    pos.dateTime = new Date(at).toISOString();
    pos.textContent = dateText(at) + ' ' + clock(at);
    placeCursor();
    if (s.to !== null && at >= s.to && !video.paused) {
      video.pause();
      say('Reached the end of the range at ' + clock(s.to) + '.');
      return;
    }
    showEdge();
  });
  video.addEventListener('playing', () => {
    const s = session;
    if (!s || s.announced) return;
    s.announced = true;
    say(s.to === null ? 'Playing from ' + clock(s.from) + ', following the recording.'
      : 'Playing ' + clock(s.from) + ' to ' + clock(s.to) + '.');
  });
  video.addEventListener('ended', () => {
    if (session && session.follow) showEdge();
    else if (session) say('Played to the end of what was recorded.');
  });
  video.addEventListener('error', () => {
    if (!hls && video.src) {
      say('This browser plays HLS itself but cannot send the token with it; use a browser with Media Source Extensions.', true);
    }
  });

  // ---- controls ----

  $('bar').addEventListener('click', (ev) => {
    const r = $('bar').getBoundingClientRect();
    const end = nextDay(dayStart);
    choose(dayStart + ((ev.clientX - r.left) / r.width) * (end - dayStart), end > Date.now() ? null : end);
  });
  $('day').addEventListener('change', () => {
    const d = parseDay($('day').value);
    if (Number.isFinite(d)) loadDay(d);
  });
  $('prev').addEventListener('click', () => loadDay(prevDay(dayStart)));
  $('next').addEventListener('click', () => loadDay(nextDay(dayStart)));
  $('reload').addEventListener('click', async () => {
    await Promise.all([loadCamera(), loadDay(dayStart)]);
    const s = session;
    if (s) play(Number.isFinite(wallAt(s, video.currentTime)) ? wallAt(s, video.currentTime) : s.from, s.to);
  });
  $('latest').addEventListener('click', async () => {
    const cam = await loadCamera();
    let newest = cam && cam.newest ? cam.newest : 0;
    if (!newest) {
      for (const s of spans) newest = Math.max(newest, s.end);
    }
    if (!newest) {
      say('Nothing has been recorded for this camera yet.', true);
      return;
    }
    if (midnight(newest) !== dayStart) await loadDay(midnight(newest));
    choose(Math.max(newest - LATEST_BACK_MS, midnight(newest)), null);
  });
  $('range').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const from = atTime(dayStart, $('from').value);
    const to = $('to').value ? atTime(dayStart, $('to').value) : null;
    if (!Number.isFinite(from)) return say('Choose when to start.', true);
    if (to !== null && !(to > from)) return say('The end of the range must come after its start.', true);
    play(from, to);
  });

  loadCamera();
  loadDay(midnight(Date.now()));
})();
