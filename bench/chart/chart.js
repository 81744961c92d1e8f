// A candlestick chart of one-second bars with volume, fed ticks over a WebSocket by the bench's
// server (bench/chart_stream.py). From the first tick on, every animation frame is counted, and
// about once a second the page sends the bench what it saw over that second: animation frames and
// the milliseconds they spanned, ticks received, frames that had a new tick to draw, the median
// delay of a tick from the server's clock to the page's, the milliseconds its script spent taking
// ticks in and drawing the chart, and, with ?bridge=1, the round trips of the bridge calls it made
// (one a second, a window operation that changes nothing).
(() => {
  // The time the page's own animation-frame callbacks take (the chart draws its canvases in
  // them), summed per report; the counter's own callback is not wrapped.
  let drawMs = 0, tickMs = 0;
  const plainFrame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => plainFrame((now) => {
    const started = performance.now();
    try {
      callback(now);
    } finally {
      drawMs += performance.now() - started;
    }
  });
  const params = new URLSearchParams(location.search);
  const bridge = params.get('bridge') === '1';
  const box = document.getElementById('chart');
  const last = document.getElementById('last');
  const chart = LightweightCharts.createChart(box, {
    width: box.clientWidth,
    height: box.clientHeight,
    // The page names its locale, so that the chart draws whatever locale the program runs under.
    localization: {locale: 'en-US'},
    layout: {background: {color: '#10151c'}, textColor: '#d8dee9'},
    grid: {vertLines: {color: '#1c2533'}, horzLines: {color: '#1c2533'}},
    timeScale: {timeVisible: true, secondsVisible: true},
  });
  const candles = chart.addSeries(LightweightCharts.CandlestickSeries, {
    upColor: '#3fb950', downColor: '#f85149', borderVisible: false,
    wickUpColor: '#3fb950', wickDownColor: '#f85149',
  });
  const volume = chart.addSeries(LightweightCharts.HistogramSeries, {
    priceScaleId: '', priceFormat: {type: 'volume'}, color: '#2f4a6d',
  });
  volume.priceScale().applyOptions({scaleMargins: {top: 0.8, bottom: 0}});

  // Fifteen minutes of history, the same in every program: a seeded walk that ends at 1.08.
  let seed = 7;
  const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const end = Math.floor(Date.now() / 1000) - 1;
  const history = [], volumes = [];
  let price = 1.08;
  for (let i = 0; i < 900; i++) {
    const close = price, open = close - (rand() - 0.5) * 0.0004;
    const high = Math.max(open, close) + rand() * 0.0002, low = Math.min(open, close) - rand() * 0.0002;
    history.push({time: end - i, open, high, low, close});
    volumes.push({time: end - i, value: Math.round(50 + rand() * 250)});
    price = open;
  }
  candles.setData(history.reverse());
  volume.setData(volumes.reverse());

  let bar = null, barVolume = null;
  function tick(t, p, v) {
    const time = Math.max(Math.floor(t), end + 1);
    if (!bar || time > bar.time) {
      bar = {time, open: p, high: p, low: p, close: p};
      barVolume = {time, value: 0};
    } else {
      bar.high = Math.max(bar.high, p);
      bar.low = Math.min(bar.low, p);
      bar.close = p;
    }
    barVolume.value += v;
    candles.update(Object.assign({}, bar));
    volume.update(Object.assign({}, barVolume));
    last.textContent = p.toFixed(5);
  }

  const median = (values) => {
    if (!values.length) return null;
    const sorted = values.slice().sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  };

  const socket = new WebSocket('ws://' + location.host + '/stream' + location.search);
  const send = (message) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  };

  // Counted from the first tick: frames, ticks and delays since the last report.
  let counting = false, frames = 0, ticks = 0, fresh = 0, pending = false, since = 0;
  let delays = [], trips = [], failures = [];
  function frame(now) {
    frames++;
    if (pending) {
      fresh++;
      pending = false;
    }
    if (now - since >= 1000) {
      send({report: {ms: now - since, frames, ticks, fresh, delay_ms: median(delays), draw_ms: drawMs,
                     tick_ms: tickMs, trips, failures}});
      frames = ticks = fresh = drawMs = tickMs = 0;
      delays = [];
      trips = [];
      failures = [];
      since = now;
    }
    plainFrame(frame);
  }

  socket.onmessage = (event) => {
    const m = JSON.parse(event.data);
    if (!counting) {
      counting = true;
      plainFrame((now) => {
        since = now;
        plainFrame(frame);
      });
    }
    delays.push(Date.now() - m.t * 1000);
    ticks++;
    pending = true;
    const started = performance.now();
    tick(m.t, m.p, m.v);
    tickMs += performance.now() - started;
  };
  socket.onopen = () => {
    // Ready once the history has been drawn: two frames after the socket opened.
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const canvases = [...document.querySelectorAll('canvas')].map((c) => c.width + 'x' + c.height);
      send({ready: {dpr: window.devicePixelRatio, canvases, shell: !!window.__SHELL__,
                    language: navigator.language}});
    }));
  };

  if (bridge) {
    // One bridge call a second: whether the window is full screen, which only reads the window's
    // state. Timed from the call to its answer.
    const call = async () => {
      const started = performance.now();
      try {
        if (!window.__SHELL__) throw 'no bridge in this program';
        await window.__SHELL__.currentWindow().isFullscreen();
        trips.push(performance.now() - started);
      } catch (e) {
        failures.push(String(e));
      }
    };
    setInterval(() => { if (counting) call(); }, 1000);
  }
})();
