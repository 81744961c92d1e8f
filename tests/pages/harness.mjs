// Shared setup of the page tests: Debian's Chromium through playwright-core (never a downloaded
// browser), a fresh profile, pages served from a loopback server started here, and the shell's
// scripts injected the way the shell injects them.
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const source_dir = process.env.KL_SOURCE_DIR || path.resolve(here, '../..');
export const conditioning_js = fs.readFileSync(
  path.join(source_dir, 'src/scripts/conditioning.js'),
  'utf8'
);
export const index_html = fs.readFileSync(path.join(source_dir, 'dist/index.html'), 'utf8');
// Screenshots and other things to look at; under the build folder, never committed.
export const out_dir = process.env.KL_PAGES_OUT || path.join(os.tmpdir(), 'kl-pages-out');

// The page-globals script as the C++ builder makes it (the kl-page-globals tool).
export function page_globals(args) {
  const tool = process.env.KL_PAGE_GLOBALS;
  if (!tool) throw new Error('KL_PAGE_GLOBALS must name the built kl-page-globals tool');
  return execFileSync(tool, args, { encoding: 'utf8' });
}

// The shell injects its scripts into the top-level document only; Playwright's init scripts run
// in every frame, so each is guarded to the top frame here.
export function top_frame_only(script) {
  return `if (window === window.top) {\n${script}\n}`;
}

// A loopback HTTP server answering from a table of paths; it keeps the paths it was asked for.
export async function serve(routes) {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    const pathname = new URL(request.url, 'http://127.0.0.1').pathname;
    const body = routes[pathname];
    if (body === undefined) {
      response.writeHead(404, { 'content-type': 'text/plain' });
      response.end('not found');
      return;
    }
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    requests,
    // The browser keeps spare connections open; they would hold close() until they time out.
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      })
  };
}

// A Chromium with a fresh profile; the caller closes it (which also removes the profile).
export async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kl-pages-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync'
    ],
    viewport: { width: 1440, height: 900 },
    timeout: 60000
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    }
  };
}

// A new page with the given init scripts (in order, top frame only) and its uncaught errors
// collected: a part of the shell's scripts that throws into the page shows up there.
export async function open_page(context, scripts) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  for (const script of scripts) await page.addInitScript({ content: top_frame_only(script) });
  return { page, errors };
}

// One browser and one page server for a test file, started before its tests and closed after
// them: `env.browser` and `env.server` are set once the file's tests run.
export function browser_and_server(routes) {
  const env = {};
  before(async () => {
    env.browser = await launch();
    env.server = await serve(routes);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}
