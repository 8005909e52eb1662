// What the browser scripts share: the settings they read, the check and step counters, the
// browser and its pages, the two devices, axe-core and the QR reader, and the customer's way
// through registering, signing in and buying.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
// Run through the DevTools protocol, which the pages' content policy does not govern: a
// script tag added to the page would be refused by it (rightly).
const jsqrSource = fs.readFileSync(require.resolve('jsqr/dist/jsQR.js'), 'utf8');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const kStepTimeoutMs = 15000;
export const kDesktop = { name: 'desktop', viewport: { width: 1280, height: 900 } };
export const kPhone = {
  name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true,
  deviceScaleFactor: 2,
};
export const password = 'correct horse battery staple';
// Messages the pages logged about their Content-Security-Policy, with the page's address.
export const cspViolations = [];

let passed = 0;
let current = 'start';
let users = 0;

// The environment variables `names`, by name; when one is unset the script stops with status 2.
export function requireEnv(script, names) {
  if (names.some((name) => !process.env[name])) {
    console.error(`${script}: ${names.join(', ')} must be set`);
    process.exit(2);
  }
  return Object.fromEntries(names.map((name) => [name, process.env[name]]));
}

// Marks the start of a step, so a failure names where it happened.
export function step(name) {
  current = name;
  console.log(`step: ${name}`);
}

export function check(condition, message) {
  if (!condition) {
    throw new Error(message);
  }
  passed += 1;
}

export function pathOf(page) {
  return new URL(page.url()).pathname;
}

export function newEmail(tag) {
  users += 1;
  return `${tag}-${Date.now()}-${users}@example.com`;
}

// A page in a context of its own, set up as `device` (a name plus context options) with
// `options` on top; it notes content-policy messages and gives up on a step after 15 s.
export async function newPage(browser, device, options = {}) {
  const { name, ...contextOptions } = device;
  const context = await browser.newContext({ ...contextOptions, ...options });
  const page = await context.newPage();
  page.on('console', (msg) => {
    if (/Content[- ]Security[- ]Policy/i.test(msg.text())) {
      cspViolations.push(`${page.url()}: ${msg.text()}`);
    }
  });
  page.setDefaultTimeout(kStepTimeoutMs);
  page.setDefaultNavigationTimeout(kStepTimeoutMs);
  return { context, page };
}

// Saves a picture of the page as <SCREENSHOTS>/<name>.png, the whole page unless told otherwise.
export async function screenshot(page, name, fullPage = true) {
  await page.screenshot({ path: path.join(process.env.SCREENSHOTS, `${name}.png`), fullPage });
}

// Runs axe-core on the page as it stands; any violation fails with its rule and nodes.
export async function checkAxe(page, where) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.evaluate(axeSource);
  }
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) =>
      `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
  });
  check(violations.length === 0, `axe on ${where}: ${violations.join('; ')}`);
}

// Draws the n-th purchase's QR image onto a canvas, pixels kept square, and reads it the way a
// phone's camera app would; gives the decoded text, or null when it does not scan.
export async function scanQr(page, n = 0) {
  if (!(await page.evaluate(() => typeof window.jsQR === 'function'))) {
    await page.evaluate(jsqrSource);
  }
  return page.evaluate(async (index) => {
    const img = document.querySelectorAll('article.purchase img.qr')[index];
    if (!img) {
      return null;
    }
    await img.decode();
    const scale = 4;
    const side = img.naturalWidth * scale;
    const canvas = document.createElement('canvas');
    canvas.width = side;
    canvas.height = side;
    const ctx = canvas.getContext('2d');
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(img, 0, 0, side, side);
    const code = window.jsQR(ctx.getImageData(0, 0, side, side).data, side, side);
    return code ? new TextDecoder().decode(new Uint8Array(code.binaryData)) : null;
  }, n);
}

// Runs `action` and waits until another document has loaded in the page (its URL may equal
// the one before, as when the cabinet follows the cabinet).
export async function navigated(page, action, timeout = kStepTimeoutMs) {
  await page.evaluate(() => { window.beforeAction = true; });
  await action();
  await page.waitForFunction(() => window.beforeAction !== true && document.readyState === 'complete',
    null, { timeout, polling: 50 });
}

// Fills the e-mail and password of the form posting to `action` and submits it, waiting
// until the browser lands on `landing`.
async function submitCredentials(page, action, email, pass, landing) {
  await page.fill('#email', email);
  await page.fill('#password', pass);
  await Promise.all([
    page.waitForURL((url) => url.pathname === landing),
    page.click(`form[action="${action}"] button[type="submit"]`),
  ]);
}

// Registers through the form at storefront `b`; the browser lands on the sign-in page.
export async function register(page, b, email) {
  await page.goto(`${b}/register`);
  await submitCredentials(page, '/register', email, password, '/login');
}

// Signs in through the form (with `pass`, the accounts' usual password unless given), going to
// /login first unless already there; lands in the cabinet.
export async function signIn(page, b, email, pass = password) {
  if (pathOf(page) !== '/login') {
    await page.goto(`${b}/login`);
  }
  await submitCredentials(page, '/login', email, pass, '/cabinet');
}

// Buys through the form; the browser lands on the new purchase.
export async function buy(page, plan) {
  await page.check(`input[name="plan"][value="${plan}"]`);
  await navigated(page, () => page.click('form.buy-form button[type="submit"]'));
  check(pathOf(page) === '/cabinet' && new URL(page.url()).hash === '#just-bought',
    `buying leads to the new purchase in the cabinet, got ${page.url()}`);
  const error = page.locator('.error');
  check((await error.count()) === 0, `buying ${plan} showed an error: ${await error.allTextContents()}`);
}

// Starts headless Chromium (CHROMIUM_BIN, /usr/bin/chromium by default) and runs `body` with
// it, the whole bounded by `wholeMs`; a failure names the step it happened in. Closes the
// browser and exits: 0 when every check passed, 1 otherwise.
export async function runWithBrowser(label, wholeMs, body) {
  const guard = setTimeout(() => {
    console.error(`${label}: timed out during "${current}"`);
    process.exit(1);
  }, wholeMs);
  let browser;
  let failed = false;
  try {
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
      headless: true,
      timeout: 30000,
      args: [
        '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
    await body(browser);
  } catch (err) {
    failed = true;
    console.error(`${label}: failed during "${current}": ${err.stack || err}`);
  } finally {
    if (browser) {
      await browser.close().catch(() => {});
    }
    clearTimeout(guard);
  }
  console.log(failed ? `${label}: FAILED` : `${label}: ok (${passed} checks)`);
  process.exit(failed ? 1 : 0);
}
