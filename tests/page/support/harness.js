// One page per test: a fresh browser context (its own storage) in the file's one
// Chromium, the fake bridge, a fake clock, and the console, dialogs, page errors and
// every request recorded.
import { after } from 'node:test';
import { chromium } from 'playwright-core';
import { startPageServer } from './server.js';
import { DEFAULT_ANSWERS, encodeAnswers, installFakeBridge } from './fake_bridge.js';

export { fail } from './fake_bridge.js';

const CHROMIUM = process.env.QUILLMARK_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starting Chromium costs far more than a context, so each test file starts it once,
// on first use, and closes it after its last test. A browser that died is started anew.
let browser = null;

function sharedBrowser() {
  if (!browser) {
    const launching = chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
    const forget = () => {
      if (browser === launching) browser = null;
    };
    launching.then((started) => started.on('disconnected', forget), forget);
    browser = launching;
  }
  return browser;
}

// Closes the file's Chromium, if one was started. A script that is no test file (a
// benchmark) calls it itself: its open browser would keep the script running.
export async function closeBrowser() {
  const started = await browser?.catch(() => null);
  browser = null;
  await started?.close();
}

after(closeBrowser);

// Polls `condition` (sync or async) on real time until it is truthy, and answers its
// value; throws after `timeout` ms. For state the page reaches on its own, such as an
// image's load or a dialog, which no fake clock moves.
export async function eventually(condition, { timeout = 30_000, every = 20 } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() >= until) throw new Error(`not within ${timeout} ms: ${condition}`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// The fake clock's time when the page loads.
export const CLOCK_START = new Date('2026-12-17T09:30:00').getTime();

// options: answers (overrides of DEFAULT_ANSWERS), storage (local storage entries
// set before the page loads), clock (false to keep real timers), routes (answers for
// addresses outside the page server, {url: {status, contentType, body}}; nothing else
// leaves the page server).
export async function openPage(options = {}) {
  const server = await startPageServer();
  const context = await (await sharedBrowser()).newContext({ viewport: { width: 370, height: 700 } });
  // A step that cannot finish fails instead of stalling the run.
  context.setDefaultTimeout(60_000);
  const outside = [];
  const routed = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.url)) return route.continue();
    const answer = options.routes?.[url];
    if (answer) {
      routed.push(url);
      return route.fulfill({ status: answer.status ?? 200, contentType: answer.contentType, body: answer.body });
    }
    outside.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  // Every content-policy violation the page raises.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) =>
      window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI }),
    );
  });
  const consoleLines = [];
  const dialogs = [];
  const pageErrors = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (error) => pageErrors.push(String(error)));

  const answers = encodeAnswers({ ...DEFAULT_ANSWERS, ...(options.answers || {}) });
  await page.addInitScript(
    ({ source, encoded }) => {
      // eslint-disable-next-line no-eval
      (0, eval)(`(${source})`)(encoded);
    },
    { source: installFakeBridge.toString(), encoded: answers },
  );
  if (options.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  if (options.clock !== false) {
    // Time stands still except when a test moves it, so timers fire exactly. Installed
    // well before the start, as the clock runs until paused and a loaded machine is slow.
    await page.clock.install({ time: CLOCK_START - 3_600_000 });
    await page.clock.pauseAt(CLOCK_START);
  }
  await page.goto(server.url);

  const qm = {
    page,
    context,
    server,
    consoleLines,
    dialogs,
    pageErrors,
    outside,
    routed,
    // Runs the fake clock forward, letting answers settle between timers.
    async advance(ms) {
      await page.clock.runFor(ms);
    },
    // Lets pending answers settle without moving the clock.
    async settle() {
      // A message-channel round is a real task, untouched by the fake clock.
      const yieldTask = () =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(0);
        });
      for (let i = 0; i < 5; i += 1) await page.evaluate(yieldTask);
    },
    calls(name) {
      return page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name);
    },
    names() {
      return page.evaluate(() => window.__fake.names());
    },
    count(name) {
      return page.evaluate((n) => window.__fake.counts[n] || 0, name);
    },
    // Sets fake.data[key], which function answers can read.
    setData(key, value) {
      return page.evaluate(([k, v]) => {
        window.__fake.data[k] = v;
      }, [key, value]);
    },
    violations() {
      return page.evaluate(() => window.__violations);
    },
    storage(key) {
      return page.evaluate((k) => localStorage.getItem(k), key);
    },
    options(id) {
      return page.evaluate(
        (i) => Array.from(document.getElementById(i).options).map((o) => [o.parentElement.tagName === 'OPTGROUP' ? o.parentElement.label : null, o.text, o.value]),
        id,
      );
    },
    disabled(id) {
      return page.evaluate((i) => document.getElementById(i).disabled, id);
    },
    setAnswers(more) {
      return page.evaluate((encoded) => window.__fake.setAnswers(encoded), encodeAnswers(more));
    },
    release(name, value) {
      return page.evaluate(([n, v]) => window.__fake.release(n, v), [name, value]);
    },
    releaseWithFailure(name, text) {
      return page.evaluate(([n, t]) => window.__fake.releaseWithFailure(n, t), [name, text]);
    },
    heldCount(name) {
      return page.evaluate((n) => window.__fake.heldCount(n), name);
    },
    // Sends a native event to the page.
    emit(name, payload = null) {
      return page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
    },
    text(id) {
      return page.evaluate((i) => document.getElementById(i).textContent, id);
    },
    hidden(id) {
      return page.evaluate((i) => {
        const node = document.getElementById(i);
        return node.hidden || node.closest('[hidden]') !== null;
      }, id);
    },
    click(id) {
      return page.evaluate((i) => document.getElementById(i).click(), id);
    },
    toasts() {
      return page.evaluate(() =>
        Array.from(document.querySelectorAll('#toastContainer .toast')).map((t) => ({
          kind: t.classList.contains('toast-error') ? 'error' : 'success',
          text: t.querySelector('.toast-message').textContent,
        })),
      );
    },
    async close() {
      await context.close();
      await server.close();
    },
  };
  return qm;
}

// The page after its start-up calls have settled (bootstrapPage and its followers).
export async function openSettled(options = {}) {
  const qm = await openPage(options);
  await qm.settle();
  return qm;
}

export const GOOGLE_SESSION = {
  user: {
    id: 'u-1',
    email: 'ada@example.com',
    display_name: 'Ada Lovelace',
    avatar_url: null,
    provider: 'google',
  },
  access_token: 'token-a',
  refresh_token: null,
  provider: 'google',
};

export const JIRA_SESSION = {
  user: { id: 'j-1', email: 'jo@example.com', display_name: 'Jo Jira', avatar_url: null, provider: 'jira' },
  access_token: 'token-j',
  refresh_token: 'refresh-j',
  provider: 'jira',
};
