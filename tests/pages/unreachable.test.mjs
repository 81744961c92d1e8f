// The unreachable page (dist/index.html) in Chromium, with the page globals and the conditioning
// script injected as the shell injects them into the main window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  browser_and_server,
  conditioning_js,
  index_html,
  open_page,
  out_dir,
  page_globals
} from './harness.mjs';

const configured_wording = 'The terminal could not connect to the server it is configured to open.';
const many_wording = 'The terminal could not connect to any of the servers it knows.';

const env = browser_and_server({ '/index.html': index_html });

// scripts: the init scripts before the conditioning script (none: a page with no globals).
async function unreachable_page(scripts) {
  return unreachable_page_at(scripts, '/index.html');
}

async function unreachable_page_at(scripts, address) {
  const opened = await open_page(env.browser.context, [...scripts, conditioning_js]);
  await opened.page.goto(env.server.origin + address);
  return opened;
}

const read_page = () => {
  const where = document.getElementById('where');
  // One client rectangle per rendered line of the box's text.
  const range = document.createRange();
  range.selectNodeContents(where);
  const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
  return {
    title: document.title,
    lang: document.documentElement.lang,
    heading: document.querySelector('h1').textContent.trim(),
    paragraphs: [...document.querySelectorAll('p')].map((p) => p.textContent),
    where: where.textContent,
    where_is_code: where.localName === 'code',
    lines: tops.size,
    elements: document.querySelectorAll('main *').length
  };
};

function expected_page(where, which, lines) {
  return {
    title: 'Lumetra',
    lang: 'en',
    heading: 'Cannot reach your broker',
    paragraphs: [
      which,
      'Check that you are online. If you are, the server may be restarting.',
      'This window opens the terminal by itself as soon as the server answers.'
    ],
    where,
    where_is_code: true,
    lines,
    elements: 6 // h1, the dot, two paragraphs, the code box, the last paragraph
  };
}

test('the addresses the page shows: none, one, three, and markup shown as text', async () => {
  const cases = [
    ['no page globals at all', [], expected_page('no address configured', configured_wording, 1)],
    [
      'empty values keep the markup wording',
      ['window.__SERVER__ = ""; window.__SERVERS__ = [];'],
      expected_page('no address configured', configured_wording, 1)
    ],
    [
      'one trusted server',
      [page_globals(['https://broker.example/', '--trusted', 'https://broker.example/'])],
      expected_page('https://broker.example/', configured_wording, 1)
    ],
    [
      'three trusted servers',
      [
        page_globals([
          'https://broker.example/',
          '--trusted',
          'https://broker.example/',
          '--trusted',
          'https://ap1.example:8443/',
          '--trusted',
          'https://ap2.example/'
        ])
      ],
      expected_page(
        'https://broker.example/\nhttps://ap1.example:8443/\nhttps://ap2.example/',
        many_wording,
        3
      )
    ],
    [
      'markup in an address',
      [page_globals(['x:<img/src=/pwned/onerror=window.broken=1>', '--trusted', 'x:<b>x</b>'])],
      expected_page('x:<img/src=/pwned/onerror=window.broken=1>', configured_wording, 1)
    ]
  ];
  for (const [name, scripts, want] of cases) {
    const { page, errors } = await unreachable_page(scripts);
    assert.deepEqual(await page.evaluate(read_page), want, name);
    assert.equal(await page.evaluate(() => window.broken), undefined, name);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
  assert.equal(env.server.requests.includes('/pwned'), false);
});

// What the shell tells the page in its fragment (src/shell/failed_load_page.h), as the main window
// and a secondary window show it.
const told_page = () => ({
  heading: document.querySelector('h1').textContent.trim(),
  paragraphs: [...document.querySelectorAll('main p')].map((p) => p.textContent),
  where: document.getElementById('where').textContent,
  selectable: [...document.querySelectorAll('main p')].map((p) => getComputedStyle(p).userSelect),
  // No way past what failed: nothing to click, follow or type into.
  controls: document.querySelectorAll('button, a, input, select, textarea, [tabindex], [onclick]')
    .length
});
const certificate_heading = "Your broker's server could not prove who it is";
const certificate_which =
  'The terminal did not open this server: the certificate it showed, which proves who it is, cannot be trusted.';
const certificate_advice =
  'Tell your broker. Somebody could be listening in between, so the terminal offers no way past this.';
const certificate_watch =
  'This window opens the terminal by itself as soon as the certificate is mended.';

test('what failed, as the shell tells it: which page, which words, which address', async () => {
  const globals = page_globals([
    'https://broker.example/',
    '--trusted',
    'https://broker.example/',
    '--trusted',
    'https://ap1.example/'
  ]);
  const address = encodeURIComponent('https://ap1.example/desk?a=1&b=<i>');
  const cases = [
    [
      'a certificate of another name from an unknown authority, watched',
      `#failed=certificate&problems=unknown-authority,other-name&then=watch&address=${address}`,
      {
        heading: certificate_heading,
        paragraphs: [
          certificate_which,
          'Its certificate was issued for another name.',
          'Its certificate was not issued by an authority this computer trusts.',
          certificate_advice,
          certificate_watch
        ],
        where: 'https://ap1.example/desk?a=1&b=<i>'
      }
    ],
    [
      'an expired certificate in a secondary window',
      `#failed=certificate&problems=expired&then=by-hand&address=${address}`,
      {
        heading: certificate_heading,
        paragraphs: [
          certificate_which,
          'Its certificate has expired.',
          certificate_advice,
          'Close this window and open it again from the terminal once the certificate is mended.'
        ],
        where: 'https://ap1.example/desk?a=1&b=<i>'
      }
    ],
    [
      'problems the page does not know, or none, say only that it cannot be trusted',
      '#failed=certificate&problems=%3Cb%3E,,&then=watch&address=https%3A%2F%2Fb%2F',
      {
        heading: certificate_heading,
        paragraphs: [
          certificate_which,
          'Its certificate cannot be trusted.',
          certificate_advice,
          certificate_watch
        ],
        where: 'https://b/'
      }
    ],
    [
      'a secondary window whose server does not answer',
      `#failed=unreachable&then=by-hand&address=${address}`,
      {
        heading: 'Cannot reach your broker',
        paragraphs: [
          "This window could not load its page from the broker's server.",
          'Check that you are online. If you are, the server may be restarting.',
          'Close this window and open it again from the terminal once the server answers.'
        ],
        where: 'https://ap1.example/desk?a=1&b=<i>'
      }
    ],
    [
      'a fragment of another kind keeps the page as at start-up',
      '#failed=elsewhere&address=https%3A%2F%2Fx%2F',
      {
        heading: 'Cannot reach your broker',
        paragraphs: [
          many_wording,
          'Check that you are online. If you are, the server may be restarting.',
          'This window opens the terminal by itself as soon as the server answers.'
        ],
        where: 'https://broker.example/\nhttps://ap1.example/'
      }
    ]
  ];
  for (const [name, fragment, want] of cases) {
    const { page, errors } = await unreachable_page_at([globals], '/index.html' + fragment);
    const seen = await page.evaluate(told_page);
    assert.deepEqual(
      { ...seen, selectable: undefined, controls: undefined },
      { ...want, selectable: undefined, controls: undefined },
      name
    );
    assert.ok(seen.selectable.every((s) => s === 'none'), name);
    assert.equal(seen.controls, 0, name);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

test('the page says it anew when the shell shows it again for another failure', async () => {
  const { page, errors } = await unreachable_page([
    page_globals(['https://broker.example/', '--trusted', 'https://broker.example/'])
  ]);
  const before = await page.evaluate(told_page);
  // The main window goes from the page as at start-up to the certificate's: the same document.
  await page.evaluate(() => {
    location.hash =
      'failed=certificate&problems=expired&then=watch&address=https%3A%2F%2Fbroker.example%2F';
  });
  await page.waitForFunction(() => document.querySelectorAll('main p').length === 4);
  const certificate = await page.evaluate(told_page);
  assert.equal(certificate.heading, certificate_heading);
  assert.deepEqual(certificate.paragraphs.slice(1, 2), ['Its certificate has expired.']);
  // Another certificate problem replaces the first: no sentence is left over.
  await page.evaluate(() => {
    location.hash =
      'failed=certificate&problems=revoked&then=watch&address=https%3A%2F%2Fbroker.example%2F';
  });
  await page.waitForFunction(() => document.querySelector('main p:nth-of-type(2)').textContent.includes('withdrawn'));
  assert.deepEqual((await page.evaluate(told_page)).paragraphs, [
    certificate_which,
    'Its certificate was withdrawn by the authority that issued it.',
    certificate_advice,
    certificate_watch
  ]);
  await page.evaluate(() => {
    location.hash = '';
  });
  await page.waitForFunction(() => document.querySelectorAll('main p').length === 3);
  assert.deepEqual(await page.evaluate(told_page), before);
  assert.deepEqual(errors, []);
  await page.close();
});

test('only the address box can be selected', async () => {
  const { page, errors } = await unreachable_page([
    page_globals(['https://broker.example/', '--trusted', 'https://broker.example/'])
  ]);
  const styles = await page.evaluate(() =>
    Object.fromEntries(
      ['body', 'h1', '#which', 'p:last-of-type', '#where'].map((s) => [
        s,
        getComputedStyle(document.querySelector(s)).userSelect
      ])
    )
  );
  assert.deepEqual(styles, {
    body: 'none',
    h1: 'none',
    '#which': 'none',
    'p:last-of-type': 'none',
    '#where': 'text'
  });
  // What a user does: a triple click takes the address; the same on a sentence takes nothing.
  await page.click('#which', { clickCount: 3 });
  assert.equal(await page.evaluate(() => String(getSelection())), '');
  await page.click('#where', { clickCount: 3 });
  assert.equal(
    await page.evaluate(() => String(getSelection()).trim()),
    'https://broker.example/'
  );
  assert.deepEqual(errors, []);
  await page.close();
});

test('the dot pulses, and stands still when reduced motion is asked for', async () => {
  const { page, errors } = await unreachable_page([]);
  const dot = () => {
    const element = document.querySelector('.dot');
    const style = getComputedStyle(element);
    const animations = element.getAnimations();
    const opacity_at = (ms) => {
      if (animations.length === 0) return getComputedStyle(element).opacity;
      animations[0].currentTime = ms;
      return getComputedStyle(element).opacity;
    };
    return {
      name: style.animationName,
      duration: style.animationDuration,
      timing: style.animationTimingFunction,
      iterations: style.animationIterationCount,
      running: animations.length,
      opacity_start: opacity_at(0),
      opacity_half_way: opacity_at(1200),
      size: [element.offsetWidth, element.offsetHeight],
      colour: style.backgroundColor
    };
  };
  assert.deepEqual(await page.evaluate(dot), {
    name: 'waiting',
    duration: '2.4s',
    timing: 'ease-in-out',
    iterations: 'infinite',
    running: 1,
    opacity_start: '1',
    opacity_half_way: '0.35',
    size: [7, 7],
    colour: 'rgb(224, 101, 95)'
  });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const still = await page.evaluate(dot);
  assert.equal(still.name, 'none');
  assert.equal(still.running, 0);
  assert.equal(still.opacity_half_way, '1');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the page makes no request of its own', async () => {
  const before_count = env.server.requests.length;
  const { page, errors } = await open_page(env.browser.context, [
    page_globals(['https://broker.example/', '--trusted', 'https://broker.example/']),
    conditioning_js
  ]);
  const requested = [];
  page.on('request', (request) => requested.push(request.url()));
  await page.goto(env.server.origin + '/index.html', { waitUntil: 'networkidle' });
  // Selecting, right-clicking and pressing keys on the page must not fetch anything either.
  await page.click('#where', { clickCount: 3 });
  await page.click('h1', { button: 'right' });
  await page.keyboard.press('F5');
  await page.waitForLoadState('networkidle');
  assert.deepEqual(requested, [env.server.origin + '/index.html']);
  assert.deepEqual(env.server.requests.slice(before_count), ['/index.html']);
  // A console error here would be a refusal by the page's own security policy.
  assert.deepEqual(errors, []);
  await page.close();
});

test('the security policy admits exactly the page script as it stands', () => {
  const script = /<script>([\s\S]*?)<\/script>/.exec(index_html)[1];
  const hash = crypto.createHash('sha256').update(script, 'utf8').digest('base64');
  const policy = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(index_html)[1];
  assert.match(policy, /default-src 'none'/);
  assert.ok(
    policy.includes(`script-src 'sha256-${hash}'`),
    `the script changed: its hash is now sha256-${hash}`
  );
  assert.equal((index_html.match(/<script/g) || []).length, 1);
});

test('the layout: centred block, colours, a long address breaks inside its box', async () => {
  const long_address = 'https://' + 'very-long-access-point-name'.repeat(8) + '.example/';
  const cases = [
    [
      'one',
      [page_globals(['https://broker.example/', '--trusted', 'https://broker.example/'])]
    ],
    [
      'three',
      [
        page_globals([
          'https://broker.example/',
          '--trusted',
          'https://broker.example/',
          '--trusted',
          'https://ap1.example:8443/',
          '--trusted',
          long_address
        ])
      ]
    ]
  ];
  fs.mkdirSync(out_dir, { recursive: true });
  for (const [name, scripts] of cases) {
    const { page, errors } = await unreachable_page(scripts);
    const layout = await page.evaluate(() => {
      const main = document.querySelector('main').getBoundingClientRect();
      const where = document.getElementById('where');
      const body = getComputedStyle(document.body);
      const box = getComputedStyle(where);
      return {
        centre: [Math.round(main.left + main.width / 2), Math.round(main.top + main.height / 2)],
        block_at_most_30rem: main.width <= 480,
        box_overflows: where.scrollWidth > where.clientWidth,
        body: [body.backgroundColor, body.color, body.fontSize, body.lineHeight, body.margin],
        box: [box.backgroundColor, box.color, box.borderTop, box.borderRadius, box.fontSize],
        heading: getComputedStyle(document.querySelector('h1')).color,
        scheme: getComputedStyle(document.documentElement).colorScheme
      };
    });
    assert.deepEqual(
      layout,
      {
        centre: [720, 450],
        block_at_most_30rem: true,
        box_overflows: false,
        body: ['rgb(9, 12, 15)', 'rgb(135, 148, 161)', '14px', '22.4px', '0px'],
        box: ['rgb(17, 22, 28)', 'rgb(226, 232, 238)', '1px solid rgb(43, 52, 63)', '4px', '12.5px'],
        heading: 'rgb(226, 232, 238)',
        scheme: 'dark'
      },
      name
    );
    await page.screenshot({ path: path.join(out_dir, `unreachable-${name}.png`) });
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

// Counts the callbacks of every timer and animation frame the page asks for; installed before the
// page's own script, which then schedules through these.
const count_wake_ups = `
  window.__wake_ups = 0;
  for (const name of ['setTimeout', 'setInterval', 'requestAnimationFrame']) {
    const original = window[name];
    window[name] = function (callback, ...rest) {
      return original.call(window, function (...args) {
        window.__wake_ups++;
        return callback.apply(this, args);
      }, ...rest);
    };
  }`;

// The pulse as the page shows it: whether the engine runs it by itself, where it stands, and the
// opacity it gives the dot.
const pulse_state = () => {
  const dot = document.querySelector('.dot');
  const animation = dot.getAnimations()[0];
  return {
    play_state: animation ? animation.playState : 'none',
    at: animation ? animation.currentTime : null,
    opacity: getComputedStyle(dot).opacity,
    wake_ups: window.__wake_ups
  };
};

// Samples the pulse on every animation frame for the given time (the page itself asks for none).
const sample_frames = (ms) =>
  new Promise((resolve) => {
    const frames = [];
    const dot = document.querySelector('.dot');
    const end = performance.now() + ms;
    const frame = () => {
      const animation = dot.getAnimations()[0];
      frames.push({
        play_state: animation.playState,
        at: animation.currentTime,
        opacity: getComputedStyle(dot).opacity
      });
      if (performance.now() < end) requestAnimationFrame(frame);
      else resolve(frames);
    };
    requestAnimationFrame(frame);
  });

test('the dot moves a few times a second, always to the same points of its cycle', async () => {
  const { page, errors } = await unreachable_page([]);
  assert.equal(await page.evaluate(() => document.hasFocus()), true);
  const frames = await page.evaluate(sample_frames, 1500);
  // The engine never runs the pulse by itself (that redraws every frame); the page moves it.
  assert.deepEqual([...new Set(frames.map((f) => f.play_state))], ['paused']);
  assert.ok(frames.every((f) => f.at % 200 === 0 && f.at < 2400), JSON.stringify(frames));
  const moves = frames.filter((f, i) => i > 0 && f.opacity !== frames[i - 1].opacity).length;
  // Five steps a second at most: 1.5 s holds at most eight; a page drawn every frame has dozens.
  assert.ok(moves >= 2 && moves <= 8, `${moves} changes in ${frames.length} frames`);
  assert.ok(frames.length > 2 * moves, `${moves} changes in ${frames.length} frames`);
  // Half-way through the cycle the dot is at its faintest, as the stylesheet describes.
  const faintest = await page.evaluate(() =>
    Math.min(
      ...Array.from({ length: 12 }, (_, i) => {
        const dot = document.querySelector('.dot');
        dot.getAnimations()[0].currentTime = i * 200;
        return Number(getComputedStyle(dot).opacity);
      })
    )
  );
  assert.equal(faintest, 0.35);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the dot stands still while the window is hidden or out of focus, and pulses again after', async () => {
  const cases = [
    [
      'hidden',
      () => {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      },
      () => {
        Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }
    ],
    [
      'out of focus',
      () => window.dispatchEvent(new FocusEvent('blur')),
      () => window.dispatchEvent(new FocusEvent('focus'))
    ],
    [
      'hidden and out of focus, shown first',
      () => {
        window.dispatchEvent(new FocusEvent('blur'));
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
        Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      },
      () => window.dispatchEvent(new FocusEvent('focus'))
    ]
  ];
  for (const [name, away, back] of cases) {
    const { page, errors } = await unreachable_page([count_wake_ups]);
    await page.waitForFunction(() => window.__wake_ups >= 3);
    await page.evaluate(away);
    const stopped = await page.evaluate(pulse_state);
    await page.waitForTimeout(1000);
    const later = await page.evaluate(pulse_state);
    // Nothing at all runs while nobody sees the page, and the dot waits in full colour.
    assert.deepEqual(later, stopped, name);
    assert.deepEqual(
      { play_state: later.play_state, at: later.at, opacity: later.opacity },
      { play_state: 'paused', at: 0, opacity: '1' },
      name
    );
    await page.evaluate(back);
    await page.waitForFunction((at) => window.__wake_ups >= at + 3, stopped.wake_ups);
    const frames = await page.evaluate(sample_frames, 1000);
    assert.ok(new Set(frames.map((f) => f.opacity)).size >= 2, `${name}: ${JSON.stringify(frames)}`);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

test('with reduced motion nothing runs, and the pulse comes back when it is no longer asked for', async () => {
  const { page, errors } = await open_page(env.browser.context, [count_wake_ups, conditioning_js]);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.goto(env.server.origin + '/index.html');
  await page.waitForTimeout(1000);
  assert.deepEqual(await page.evaluate(pulse_state), {
    play_state: 'none',
    at: null,
    opacity: '1',
    wake_ups: 0
  });
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.waitForFunction(() => window.__wake_ups >= 3);
  const frames = await page.evaluate(sample_frames, 1000);
  assert.ok(new Set(frames.map((f) => f.opacity)).size >= 2, JSON.stringify(frames));
  assert.ok(frames.every((f) => f.play_state === 'paused' && f.at % 200 === 0), JSON.stringify(frames));
  // Asked for again while pulsing: the timer stops with the pulse.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const stopped = await page.evaluate(pulse_state);
  await page.waitForTimeout(1000);
  assert.deepEqual(await page.evaluate(pulse_state), stopped);
  assert.equal(stopped.play_state, 'none');
  assert.deepEqual(errors, []);
  await page.close();
});
