// Drives the page in a real headless Chromium: the files come from BRENNIC_UI_DIR under the
// program's content security policy, and a stand-in for the shell's invoke function answers
// from a table that the test controls and records every call.
import assert from 'node:assert/strict';
import { existsSync, statSync, readFileSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isDeepStrictEqual } from 'node:util';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(process.env.BRENNIC_UI_DIR || path.join(here, '../../ui'));
export const ORIGIN = 'http://brennic.test';

// The policy the program gives the web view; the command channel is the stand-in here, so no
// connection is allowed at all.
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; font-src 'self'; connect-src 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (dir && existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium on PATH; set CHROMIUM');
}

export async function launch() {
  return chromium.launch({
    executablePath: findChromium(),
    args: [
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

// Screenshots go where the lead collects them; without a folder they land in a temp folder
// that is removed again at the end.
export function artifactsDir() {
  if (process.env.BRENNIC_ARTIFACTS) {
    mkdirSync(process.env.BRENNIC_ARTIFACTS, { recursive: true });
    return { dir: process.env.BRENNIC_ARTIFACTS, remove() {} };
  }
  const dir = mkdtempSync(path.join(tmpdir(), 'brennic-page-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// Runs in the page before its own script.
function installShell(init) {
  const fake = {
    replies: init.replies,
    refusals: init.refusals,
    held: init.held,
    pending: [],
    calls: [],
    violations: [],
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  if (init.language !== null) {
    Object.defineProperty(Navigator.prototype, 'language', {
      configurable: true,
      get: () => init.language,
    });
  }
  window.__fake = fake;
  window.brennic = {
    invoke(command, args) {
      fake.calls.push({ command, args: args === undefined ? undefined : structuredClone(args) });
      return new Promise((resolve, reject) => {
        // The answer is read when the call settles, so a test can change it while it is held.
        const settle = () => {
          if (Object.hasOwn(fake.refusals, command)) reject(fake.refusals[command]);
          else if (Object.hasOwn(fake.replies, command)) {
            resolve(structuredClone(fake.replies[command]));
          } else resolve(null);
        };
        if (fake.held.includes(command)) fake.pending.push({ command, settle });
        else settle();
      });
    },
  };
  window.__globalsBefore = Object.getOwnPropertyNames(window).concat('__globalsBefore');
}

export class Page {
  constructor(context, page, served, errors) {
    this.context = context;
    this.page = page;
    this.served = served;
    this.errors = errors;
  }

  // Polls `fn` in the page until its value equals `expected`; fails with the last value.
  async until(fn, expected, arg) {
    const deadline = Date.now() + 15000;
    let value;
    for (;;) {
      value = await this.page.evaluate(fn, arg);
      if (isDeepStrictEqual(value, expected) || Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepStrictEqual(value, expected);
  }

  text(selector) {
    return this.page.evaluate((s) => document.querySelector(s).textContent, selector);
  }

  waitText(selector, expected) {
    return this.until((s) => document.querySelector(s).textContent, expected, selector);
  }

  // The id of the one screen shown, or a list when not exactly one is.
  visibleScreens() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll('main > section')]
        .filter((s) => getComputedStyle(s).display !== 'none')
        .map((s) => s.id),
    );
  }

  waitScreen(id) {
    return this.until(
      () =>
        [...document.querySelectorAll('main > section')]
          .filter((s) => getComputedStyle(s).display !== 'none')
          .map((s) => s.id),
      [id],
    );
  }

  calls() {
    return this.page.evaluate(() => window.__fake.calls);
  }

  waitCalls(expected) {
    return this.until(() => window.__fake.calls, expected);
  }

  clearCalls() {
    return this.page.evaluate(() => {
      window.__fake.calls = [];
    });
  }

  reply(command, value) {
    return this.page.evaluate(
      ([c, v]) => {
        window.__fake.replies[c] = v;
        delete window.__fake.refusals[c];
      },
      [command, value],
    );
  }

  refuse(command, text) {
    return this.page.evaluate(([c, t]) => (window.__fake.refusals[c] = t), [command, text]);
  }

  hold(command) {
    return this.page.evaluate((c) => window.__fake.held.push(c), command);
  }

  // Lets the held calls of `command` settle with the table's current answer.
  release(command) {
    return this.page.evaluate((c) => {
      const fake = window.__fake;
      fake.held = fake.held.filter((h) => h !== c);
      const due = fake.pending.filter((p) => p.command === c);
      fake.pending = fake.pending.filter((p) => p.command !== c);
      for (const p of due) p.settle();
    }, command);
  }

  // The page's own 2000 ms timer, on the faked clock.
  tick() {
    return this.page.clock.runFor(2000);
  }

  // Sets the status reply and lets one tick draw it.
  async show(status) {
    await this.reply('status', status);
    await this.tick();
  }

  async assertClean() {
    const violations = await this.page.evaluate(() => window.__fake.violations);
    assert.deepStrictEqual(violations, [], 'content security policy violations');
    assert.deepStrictEqual(this.errors, [], 'console errors');
  }

  async done() {
    try {
      await this.assertClean();
    } finally {
      await this.context.close();
    }
  }
}

// Opens the page in a context of its own. `language` overrides navigator.language (null keeps
// what the locale gives); `held` names commands whose calls wait for release().
export async function openPage(browser, options = {}) {
  const {
    locale = 'de-DE',
    language = null,
    viewport = { width: 880, height: 660 },
    replies = {},
    refusals = {},
    held = [],
    clock = true,
  } = options;
  const context = await browser.newContext({ locale, viewport, timezoneId: 'Europe/Berlin' });
  const served = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const file = path.join(UI_DIR, path.normalize(decodeURIComponent(url.pathname)));
    if (!file.startsWith(UI_DIR + path.sep) || !existsSync(file) || !statSync(file).isFile()) {
      return route.fulfill({ status: 404, body: '' });
    }
    served.push(url.pathname);
    return route.fulfill({
      status: 200,
      headers: {
        'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Content-Security-Policy': CSP,
      },
      body: readFileSync(file),
    });
  });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) {
    // Stopped, so that only tick() moves the page's timers on. The installed clock runs until
    // pauseAt, which must lie ahead of it; the page has no timers yet to fire on the way.
    const start = Date.UTC(2026, 0, 15, 11, 0);
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 3600000);
  }
  await page.addInitScript(installShell, {
    replies: { settings: { autostart: false, version: '0.1.1' }, ...replies },
    refusals,
    held,
    language,
  });
  await page.goto(ORIGIN + '/index.html');
  return new Page(context, page, served, errors);
}

// -- status objects as the node core writes them

export function ledger(fields = {}) {
  return {
    ledger: 'cold:orv',
    register_tip: 100,
    verified_tip: 100,
    verified_hash: 'ab',
    blocks: 0,
    content_checked: 0,
    problem: null,
    last_report_ok: null,
    last_report_at: null,
    ...fields,
  };
}

export function status(fields = {}) {
  return {
    state: 'running',
    username: 'anna',
    ledgers: [ledger(), ledger({ ledger: 'cold:olc' })],
    me: null,
    events: [],
    last_error: null,
    pairing: null,
    ...fields,
  };
}

export const PAIRING = {
  user_code: 'WKDX-4827',
  verify_url: 'https://www.kalvex.example/v?c=1',
  expires_at: '2026-12-18T10:00Z',
};
