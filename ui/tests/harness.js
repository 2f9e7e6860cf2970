'use strict';
// Test harness for the search page: serves ui/ on a loopback port under the
// window's content-security policy, drives headless Chromium through
// playwright-core and replaces the native bridge with a scriptable fake.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const UI_DIR = path.resolve(__dirname, '..');

// The window's policy. The fake bridge makes no connection, so none is allowed.
const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'none'";

const FILES = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.css': 'text/css; charset=utf-8',
  '/search.js': 'text/javascript; charset=utf-8',
};

// A fixed "now" for the page's clock: 2024-06-14 12:00:00 UTC, in seconds.
const NOW = Date.UTC(2024, 5, 14, 12, 0, 0) / 1000;

const READY = {
  started: true,
  indexing: false,
  first_indexing: false,
  indexed_so_far: 0,
  count: 48213,
  message: '48,213 items indexed · Alt+Space to search',
  blocked: [],
  hotkey_problem: '',
};

function findChromium() {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium not found on PATH');
}

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? '/index.html' : url.pathname;
    const type = FILES[name];
    if (name === '/favicon.ico') {
      // Chromium asks for an icon on its own; the window shell never does.
      res.writeHead(204, { 'Content-Security-Policy': CSP });
      res.end();
      return;
    }
    if (!type) {
      res.writeHead(404, { 'Content-Security-Policy': CSP });
      res.end();
      return;
    }
    const body = fs.readFileSync(path.join(UI_DIR, name.slice(1)));
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, url: `http://127.0.0.1:${server.address().port}` });
    });
  });
}

// Runs in the page before its own script. The page may use only
// __NALVO__.invoke and __NALVO__.listen; the tests steer the fake through
// the non-enumerable __fake.
function installFakeBridge(config) {
  const calls = [];
  const settlers = [];
  const listeners = {};
  const listenOrder = [];
  const violations = [];
  const automatic = new Set(['open_result', 'reveal', 'copy_path', 'close_search']);

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  function cannedReply(command, args) {
    if (command === 'status' && config.status !== undefined) return { value: config.status };
    if (command === 'search' && config.search) {
      const q = args && args.q;
      if (Object.prototype.hasOwnProperty.call(config.search, q)) return { value: config.search[q] };
      if (config.search['*'] !== undefined) return { value: config.search['*'] };
    }
    if (automatic.has(command)) return { value: null };
    return null;
  }

  const bridge = {
    invoke(command, args) {
      // The real bridge carries JSON, so the fake keeps only what JSON keeps.
      const copy = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
      const call = { command, args: copy, settled: false };
      calls.push(call);
      return new Promise((resolve, reject) => {
        settlers.push({ resolve, reject });
        const canned = cannedReply(command, copy);
        if (canned) {
          call.settled = true;
          resolve(JSON.parse(JSON.stringify(canned.value)));
        }
      });
    },
    listen(event, handler) {
      listenOrder.push(event);
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  window.__NALVO__ = bridge;

  const control = {
    calls: () => calls.map(({ command, args, settled }) => ({ command, args, settled })),
    listenOrder: () => listenOrder.slice(),
    violations: () => violations.slice(),
    settle(i, value) {
      calls[i].settled = true;
      settlers[i].resolve(value);
    },
    fail(i, message) {
      calls[i].settled = true;
      settlers[i].reject(message);
    },
    emit(event, payload) {
      for (const handler of listeners[event] || []) handler({ event, payload });
    },
    setSearch(replies) {
      config.search = replies;
    },
  };
  Object.defineProperty(window, '__fake', { value: control, enumerable: false });
  const globalsBefore = Object.getOwnPropertyNames(window);
  control.globalsAdded = () => Object.getOwnPropertyNames(window).filter((n) => !globalsBefore.includes(n));
}

async function startEnv() {
  const { server, url } = await startServer();
  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Playwright gives every launch a fresh temporary user-data-dir and adds
    // --no-sandbox itself.
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });

  async function open({
    status = READY,
    search = { '*': { results: [], correction: null, elapsed_ms: 1 } },
    colorScheme = 'light',
    reducedMotion = 'no-preference',
    locale = 'en-US',
    setup = null,
  } = {}) {
    const context = await browser.newContext({
      viewport: { width: 760, height: 540 },
      locale,
      timezoneId: 'UTC',
      colorScheme,
      reducedMotion,
    });
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => problems.push(`console ${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    // The page's clock stands still at NOW; tests move it with tick().
    await page.clock.install({ time: NOW * 1000 - 1000 });
    await page.clock.pauseAt(NOW * 1000);
    if (setup) await page.addInitScript(setup);
    // status 'pending' leaves the load's "status" call for the test to answer.
    await page.addInitScript(installFakeBridge, { status: status === 'pending' ? undefined : status, search });
    await page.goto(`${url}/index.html`);
    return new PageDriver(page, context, problems);
  }

  return {
    url,
    open,
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

class PageDriver {
  constructor(page, context, problems) {
    this.page = page;
    this.context = context;
    this.problems = problems;
  }

  // Every invoke so far, or those of one command.
  async calls(command) {
    const all = await this.page.evaluate(() => window.__fake.calls());
    return command ? all.filter((c) => c.command === command) : all;
  }

  // Index (in the list of all calls) of every search still waiting for a reply.
  async pendingSearches() {
    const all = await this.page.evaluate(() => window.__fake.calls());
    return all.map((c, i) => ({ ...c, i })).filter((c) => c.command === 'search' && !c.settled);
  }

  async settle(i, value) {
    await this.page.evaluate(([i, value]) => window.__fake.settle(i, value), [i, value]);
  }

  async fail(i, message) {
    await this.page.evaluate(([i, message]) => window.__fake.fail(i, message), [i, message]);
  }

  async emit(event, payload = null) {
    await this.page.evaluate(([event, payload]) => window.__fake.emit(event, payload), [event, payload]);
  }

  async setSearch(replies) {
    await this.page.evaluate((replies) => window.__fake.setSearch(replies), replies);
  }

  // Types a query and lets the debounce fire, so its reply is rendered.
  async query(text) {
    await this.page.fill('#q', text);
    await this.tick(60);
  }

  // Moves the page's clock on, firing its timers.
  async tick(ms) {
    await this.page.clock.runFor(ms);
  }

  // What the result list shows, one record per item.
  async rows() {
    return this.page.evaluate(() => Array.from(document.querySelectorAll('#results > li')).map((li) => ({
      i: li.dataset.i,
      role: li.getAttribute('role'),
      title: li.title,
      sel: li.classList.contains('sel'),
      ariaSelected: li.getAttribute('aria-selected'),
      parts: Array.from(li.children).map((c) => c.className),
      badge: li.querySelector('.badge').textContent,
      badgeClass: li.querySelector('.badge').className,
      name: li.querySelector('.name').textContent,
      nameMarks: Array.from(li.querySelectorAll('.name mark')).map((m) => m.textContent),
      date: li.querySelector('.date').textContent,
      sub: li.querySelector('.sub').textContent,
      snip: li.querySelector('.snip') ? li.querySelector('.snip').textContent : null,
      snipMarks: Array.from(li.querySelectorAll('.snip mark')).map((m) => m.textContent),
      elements: Array.from(li.querySelectorAll('*')).map((e) => e.tagName.toLowerCase()),
    })));
  }

  async visible(selector) {
    return this.page.evaluate((s) => {
      const el = document.querySelector(s);
      return !!el && !el.hidden && el.getClientRects().length > 0;
    }, selector);
  }

  async text(selector) {
    return this.page.evaluate((s) => document.querySelector(s).textContent, selector);
  }

  async focused() {
    return this.page.evaluate(() => (document.activeElement ? document.activeElement.id || document.activeElement.tagName : null));
  }

  // Closes the page and fails when it logged anything, threw, or broke the
  // content-security policy.
  async done() {
    const violations = await this.page.evaluate(() => window.__fake.violations()).catch(() => []);
    await this.context.close();
    assert.deepEqual(violations, [], 'content-security-policy violations');
    assert.deepEqual(this.problems, [], 'console messages or page errors');
  }
}

// A search reply around the given rows.
function reply(results, correction = null) {
  return { results, correction, elapsed_ms: 3.2 };
}

let nextId = 1;
// A realistic result row; fields may be overridden.
function row(fields = {}) {
  const name = fields.name || 'Quarterly report.docx';
  const dot = name.lastIndexOf('.');
  return {
    id: nextId++,
    name,
    path: `/home/ann/Documents/Work/${name}`,
    folder: 'Documents/Work',
    ext: fields.is_dir || dot <= 0 ? '' : name.slice(dot + 1).toLowerCase(),
    is_dir: false,
    mtime: NOW - 3 * 3600,
    snippet: null,
    ...fields,
  };
}

function rows(n, fields = {}) {
  return Array.from({ length: n }, (_, i) => row({ name: `file ${i}.txt`, ...fields }));
}

module.exports = { startEnv, PageDriver, READY, NOW, CSP, reply, row, rows };
