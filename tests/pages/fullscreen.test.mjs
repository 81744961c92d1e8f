// Full screen routed to the window: the page-conditioning script in Chromium against a stand-in
// of the shell's bridge (window.__SHELL__.currentWindow()), with F11 pressed for real.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser_and_server, conditioning_js, open_page } from './harness.mjs';

const fixture = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Chart</title><link rel="icon" href="data:,">
</head><body><div id="box">chart</div>
<script>
  window.changes = [];
  document.addEventListener('fullscreenchange', (e) => window.changes.push({
    target_is_document: e.target === document, bubbles: e.bubbles,
    element_is_root: document.fullscreenElement === document.documentElement
  }));
  window.keys = [];
  window.addEventListener('keydown', (e) => window.keys.push({ key: e.key, prevented: e.defaultPrevented }));
</script></body></html>`;

// A stand-in of the shell's bridge. Its window keeps a full-screen state of its own and records
// every call; `set` and `is` choose how its two operations answer: 'ok', 'reject' (a refusal
// text, as the shell's permission sets give it) or 'throw'.
function bridge({ full_at_start = false, set = 'ok', is = 'ok' } = {}) {
  return `(() => {
    window.calls = [];
    let full = ${JSON.stringify(full_at_start)};
    const answer = (how, name, value) => {
      if (how === 'throw') throw new TypeError(name + ' is broken');
      if (how === 'reject') return Promise.reject('Command ' + name + ' not allowed by ACL');
      return Promise.resolve(value);
    };
    const win = {
      label: 'main',
      isFullscreen() {
        window.calls.push('is');
        return answer(${JSON.stringify(is)}, 'is_fullscreen', full);
      },
      setFullscreen(on) {
        window.calls.push('set ' + on);
        const result = answer(${JSON.stringify(set)}, 'set_fullscreen', null);
        return result.then(() => { full = on; });
      }
    };
    window.__SHELL__ = { invoke: () => Promise.resolve(null), currentWindow: () => win };
  })();`;
}

const env = browser_and_server({ '/': fixture });

async function page_with(scripts) {
  const opened = await open_page(env.browser.context, scripts);
  await opened.page.goto(env.server.origin + '/');
  return opened;
}

// Lets every pending promise reaction of the page run.
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

function observed(page) {
  return page.evaluate(() => ({
    calls: window.calls ?? null,
    changes: window.changes.length,
    element_is_root: document.fullscreenElement === document.documentElement,
    element_is_null: document.fullscreenElement === null
  }));
}

async function press_f11(page, calls_after) {
  await page.keyboard.press('F11');
  if (calls_after !== undefined) {
    await page.waitForFunction((n) => window.calls.length >= n, calls_after);
  }
  await settle(page);
  return page.evaluate(() => window.keys.splice(0).find((k) => k.key === 'F11'));
}

test('without a window: F11 is left alone and the page requests resolve', async () => {
  const no_window = {
    'no bridge': [],
    'bridge without currentWindow': ['window.__SHELL__ = {};'],
    'currentWindow throws': [
      'window.__SHELL__ = { currentWindow() { throw new Error("no window yet"); } };'
    ],
    'currentWindow gives null': ['window.__SHELL__ = { currentWindow: () => null };']
  };
  for (const [name, scripts] of Object.entries(no_window)) {
    const { page, errors } = await page_with([...scripts, conditioning_js]);
    const f11 = await press_f11(page);
    assert.equal(f11.prevented, false, name);
    const answers = await page.evaluate(async () => [
      await document.getElementById('box').requestFullscreen(),
      await document.exitFullscreen()
    ]);
    assert.deepEqual(answers, [undefined, undefined], name);
    await settle(page);
    const seen = await observed(page);
    assert.equal(seen.changes, 0, name);
    assert.equal(seen.element_is_null, true, name);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

test('a window that refuses: the request resolves, no event, no flag', async () => {
  for (const set of ['reject', 'throw']) {
    const { page, errors } = await page_with([bridge({ set }), conditioning_js]);
    const answer = await page.evaluate(() => document.documentElement.requestFullscreen());
    assert.equal(answer, undefined);
    await settle(page);
    let seen = await observed(page);
    assert.deepEqual(seen.calls, ['set true'], set);
    assert.equal(seen.changes, 0, set);
    assert.equal(seen.element_is_null, true, set);

    // F11 asks the window, which says "not full screen"; the refused change leaves all as it was.
    const f11 = await press_f11(page, 3);
    assert.equal(f11.prevented, true);
    seen = await observed(page);
    assert.deepEqual(seen.calls, ['set true', 'is', 'set true'], set);
    assert.equal(seen.changes, 0, set);
    assert.equal(seen.element_is_null, true, set);
    // A swallowed refusal is not an unhandled rejection either.
    assert.deepEqual(errors, [], set);
    await page.close();
  }
});

test('the page asks for full screen: the window goes, the event fires, exit restores', async () => {
  const { page, errors } = await page_with([bridge(), conditioning_js]);
  // Whatever element asks, the whole window goes full screen.
  const after_request = await page.evaluate(async () => {
    await document.getElementById('box').requestFullscreen();
    return {
      changes: window.changes.slice(),
      element_is_root: document.fullscreenElement === document.documentElement
    };
  });
  assert.deepEqual(after_request, {
    changes: [{ target_is_document: true, bubbles: false, element_is_root: true }],
    element_is_root: true
  });

  const after_exit = await page.evaluate(async () => {
    await document.exitFullscreen();
    return { changes: window.changes.length, element: document.fullscreenElement, calls: window.calls };
  });
  assert.deepEqual(after_exit, { changes: 2, element: null, calls: ['set true', 'set false'] });

  // The getter stays configurable, so a page or polyfill may redefine it.
  const descriptor = await page.evaluate(() => {
    const d = Object.getOwnPropertyDescriptor(document, 'fullscreenElement');
    return { configurable: d.configurable, getter: typeof d.get };
  });
  assert.deepEqual(descriptor, { configurable: true, getter: 'function' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('F11 follows the window state, not the page flag', async () => {
  // The window was restored full screen; the page's flag starts false in the new document.
  const { page, errors } = await page_with([bridge({ full_at_start: true }), conditioning_js]);
  assert.equal((await observed(page)).element_is_null, true);

  let f11 = await press_f11(page, 2);
  assert.equal(f11.prevented, true);
  let seen = await observed(page);
  assert.deepEqual(seen.calls, ['is', 'set false']);
  assert.equal(seen.changes, 1);
  assert.equal(seen.element_is_null, true);

  f11 = await press_f11(page, 4);
  seen = await observed(page);
  assert.deepEqual(seen.calls, ['is', 'set false', 'is', 'set true']);
  assert.equal(seen.changes, 2);
  assert.equal(seen.element_is_root, true);

  // F11 twice returns the window to where it was.
  await press_f11(page, 6);
  await press_f11(page, 8);
  seen = await observed(page);
  assert.deepEqual(seen.calls.slice(4), ['is', 'set false', 'is', 'set true']);
  assert.equal(seen.element_is_root, true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('F11 when the window cannot say: the page flag decides', async () => {
  for (const is of ['reject', 'throw']) {
    // The window claims full screen, but cannot be asked: the flag (false) is used.
    const { page, errors } = await page_with([
      bridge({ full_at_start: true, is }),
      conditioning_js
    ]);
    await press_f11(page, 2);
    let seen = await observed(page);
    assert.deepEqual(seen.calls, ['is', 'set true'], is);
    assert.equal(seen.element_is_root, true, is);
    await press_f11(page, 4);
    seen = await observed(page);
    assert.deepEqual(seen.calls, ['is', 'set true', 'is', 'set false'], is);
    assert.equal(seen.element_is_null, true, is);
    assert.equal(seen.changes, 2, is);
    assert.deepEqual(errors, [], is);
    await page.close();
  }
});

test('a bridge that appears after the document was created is found when needed', async () => {
  const { page, errors } = await page_with([conditioning_js]);
  await page.evaluate(bridge());
  await page.evaluate(() => document.body.requestFullscreen());
  const seen = await observed(page);
  assert.deepEqual(seen.calls, ['set true']);
  assert.equal(seen.changes, 1);
  assert.equal(seen.element_is_root, true);
  assert.deepEqual(errors, []);
  await page.close();
});
