// The storefront as a person uses it, in headless Chromium: register, sign in, buy, read the
// configuration and its QR code, reload, sign out; and an e-mail holding markup stays text.
// Env: BASE_URL (the running storefront), SCREENSHOT (where the cabinet picture goes),
// CHROMIUM_BIN (the browser, /usr/bin/chromium by default).
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const jsqrPath = createRequire(import.meta.url).resolve('jsqr/dist/jsQR.js');

const kStepTimeoutMs = 15000;
const kWholeFlowMs = 150000;

const base = process.env.BASE_URL;
const screenshot = process.env.SCREENSHOT;
const executablePath = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
if (!base || !screenshot) {
  console.error('flow.mjs: BASE_URL and SCREENSHOT must be set');
  process.exit(2);
}

let passed = 0;
let current = 'start';

// Marks the start of a step, so a failure names where it happened.
function step(name) {
  current = name;
  console.log(`step: ${name}`);
}

function check(condition, message) {
  if (!condition) {
    throw new Error(message);
  }
  passed += 1;
}

function pathOf(page) {
  return new URL(page.url()).pathname;
}

// Reads every purchase shown in the cabinet, in page order.
async function purchases(page) {
  return page.locator('article.purchase').evaluateAll((articles) =>
    articles.map((a) => ({
      plan: a.querySelector('.plan-name')?.textContent ?? '',
      config: a.querySelector('pre.config')?.textContent ?? '',
      svgs: a.querySelectorAll('.qr svg').length,
      qrPaths: a.querySelectorAll('.qr svg path, .qr svg rect').length,
      qrWidth: a.querySelector('.qr svg')?.getBoundingClientRect().width ?? 0,
    })),
  );
}

// Draws the n-th purchase's QR code <svg> onto a canvas and reads it the way a phone's camera
// app would; gives the decoded text, or null when it does not scan.
async function scanQr(page, n) {
  if (!(await page.evaluate(() => typeof window.jsQR === 'function'))) {
    await page.addScriptTag({ path: jsqrPath });
  }
  return page.evaluate(async (index) => {
    const svg = document.querySelectorAll('article.purchase .qr svg')[index];
    if (!svg) {
      return null;
    }
    const modules = svg.viewBox.baseVal.width;
    const scale = 6;
    const side = modules * scale;
    const copy = svg.cloneNode(true);
    copy.setAttribute('width', String(side));
    copy.setAttribute('height', String(side));
    const url = URL.createObjectURL(
      new Blob([new XMLSerializer().serializeToString(copy)], { type: 'image/svg+xml' }));
    const image = new Image();
    await new Promise((resolve, reject) => {
      image.onload = resolve;
      image.onerror = () => reject(new Error('the QR code <svg> does not load as an image'));
      image.src = url;
    });
    const canvas = document.createElement('canvas');
    canvas.width = side;
    canvas.height = side;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, side, side);
    ctx.drawImage(image, 0, 0, side, side);
    URL.revokeObjectURL(url);
    const code = window.jsQR(ctx.getImageData(0, 0, side, side).data, side, side);
    return code ? new TextDecoder().decode(new Uint8Array(code.binaryData)) : null;
  }, n);
}

async function buy(page, plan) {
  await page.check(`input[name="plan"][value="${plan}"]`);
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/cabinet'),
    page.click('form[action="/buy"] button[type="submit"]'),
  ]);
  const error = page.locator('.error');
  check((await error.count()) === 0, `buying ${plan} showed an error: ${await error.allTextContents()}`);
}

function checkConfig(config, plan, email) {
  const lines = config.split('\n');
  check(lines.length >= 10, `the configuration's line breaks are lost on the page:\n${config}`);
  check(lines[0].startsWith('# ') && lines[0].includes(plan) && lines[0].includes(email),
    `comment line should name ${plan} and ${email}: ${lines[0]}`);
  for (const want of ['[Interface]', '[Peer]', 'AllowedIPs = 0.0.0.0/0, ::/0']) {
    check(lines.includes(want), `configuration lacks "${want}":\n${config}`);
  }
  check(/^PrivateKey = [A-Za-z0-9+/]{43}=$/m.test(config), `no private key in:\n${config}`);
  check(/^PublicKey = [A-Za-z0-9+/]{43}=$/m.test(config), `no peer key in:\n${config}`);
  check(/^Address = 10\.66\.\d+\.\d+\/32$/m.test(config), `no address in:\n${config}`);
  check(/^Endpoint = \S+:\d+$/m.test(config), `no endpoint in:\n${config}`);
}

async function mainFlow(browser) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(kStepTimeoutMs);
  page.setDefaultNavigationTimeout(kStepTimeoutMs);
  const email = `buyer-${Date.now()}@example.com`;
  const password = 'correct horse battery staple';

  step('register');
  await page.goto(`${base}/register`);
  await page.fill('#email', email);
  await page.fill('#password', password);
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/login'),
    page.click('form[action="/register"] button[type="submit"]'),
  ]);
  check(pathOf(page) === '/login', `registration should lead to /login, got ${page.url()}`);

  step('sign in');
  await page.fill('#email', email);
  await page.fill('#password', password);
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/cabinet'),
    page.click('form[action="/login"] button[type="submit"]'),
  ]);
  check((await page.locator('.card .email').first().textContent()) === email,
    'the cabinet should show the signed-in e-mail');
  check((await purchases(page)).length === 0, 'a new user has no purchases');

  step('buy a plan');
  await buy(page, 'quarter');
  let shown = await purchases(page);
  check(shown.length === 1, `one purchase expected, saw ${shown.length}`);
  check(shown[0].plan === 'quarter', `plan shown: ${shown[0].plan}`);
  checkConfig(shown[0].config, 'quarter', email);
  check(shown[0].svgs === 1 && shown[0].qrPaths > 0, 'the purchase should carry one QR code <svg>');
  check(shown[0].qrWidth >= 120, `the QR code is too small to scan: ${shown[0].qrWidth}px`);
  const firstConfig = shown[0].config;
  const scanned = await scanQr(page, 0);
  check(scanned === firstConfig, `the QR code should scan to the configuration, got:\n${scanned}`);

  step('reload keeps the purchase');
  await page.reload();
  shown = await purchases(page);
  check(shown.length === 1 && shown[0].config === firstConfig, 'the purchase should survive a reload');
  check(shown[0].svgs === 1, 'the QR code should survive a reload');

  step('a second purchase is listed after the first');
  await buy(page, 'month');
  shown = await purchases(page);
  check(shown.length === 2, `two purchases expected, saw ${shown.length}`);
  check(shown[0].config === firstConfig && shown[1].plan === 'month',
    `purchases out of order: ${shown.map((p) => p.plan)}`);
  checkConfig(shown[1].config, 'month', email);
  check((await scanQr(page, 1)) === shown[1].config, 'the second QR code should scan to its configuration');

  step('download the configuration');
  const actions = page.locator('.config-actions').first();
  await actions.waitFor({ state: 'visible' });
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    actions.locator('button[data-download]').click(),
  ]);
  check(download.suggestedFilename().endsWith('.conf'),
    `download name: ${download.suggestedFilename()}`);
  const chunks = [];
  for await (const chunk of await download.createReadStream()) {
    chunks.push(chunk);
  }
  check(Buffer.concat(chunks).toString('utf8') === firstConfig,
    'the downloaded file should hold the configuration text');

  step('screenshot');
  await page.screenshot({ path: screenshot, fullPage: true });

  step('sign out');
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/'),
    page.locator('a[href="/logout"]').first().click(),
  ]);
  await page.goto(`${base}/cabinet`);
  check(pathOf(page) === '/login', `the cabinet should send a signed-out visitor to /login, got ${page.url()}`);
  check((await page.locator('form[action="/login"]').count()) === 1, 'the login form should show');
  await context.close();
}

async function markupEmail(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(kStepTimeoutMs);
  page.setDefaultNavigationTimeout(kStepTimeoutMs);
  const email = `<b>x</b>${Date.now()}@t.io`;
  const password = 'markup-pass';

  // The form's e-mail field refuses such a value, so it is posted directly; the request
  // context shares the page's cookies, so the session holds for the page afterwards.
  step('register and sign in an e-mail holding markup');
  const registered = await page.request.post(`${base}/register`, {
    form: { email, password }, maxRedirects: 0, timeout: kStepTimeoutMs,
  });
  check(registered.status() === 303, `registration answered ${registered.status()}`);
  const signedIn = await page.request.post(`${base}/login`, {
    form: { email, password }, maxRedirects: 0, timeout: kStepTimeoutMs,
  });
  check(signedIn.status() === 303, `sign-in answered ${signedIn.status()}`);

  step('the home page shows the markup as text');
  await page.goto(`${base}/`);
  const shownEmail = page.locator('.hero .email');
  check((await shownEmail.textContent()) === email, `home shows: ${await shownEmail.textContent()}`);
  check((await page.locator('main b').count()) === 0, 'the e-mail created a <b> element');

  step('the cabinet and its configuration show the markup as text');
  await page.goto(`${base}/cabinet`);
  check((await page.locator('.card .email').first().textContent()) === email, 'cabinet e-mail');
  await buy(page, 'year');
  const shown = await purchases(page);
  check(shown.length === 1, `one purchase expected, saw ${shown.length}`);
  checkConfig(shown[0].config, 'year', email);
  check((await page.locator('main b').count()) === 0, 'the configuration created a <b> element');
  check((await scanQr(page, 0)) === shown[0].config, 'the QR code should carry the markup as text');
  await context.close();
}

const guard = setTimeout(() => {
  console.error(`browser flow: timed out during "${current}"`);
  process.exit(1);
}, kWholeFlowMs);

let browser;
let failed = false;
try {
  browser = await chromium.launch({
    executablePath,
    headless: true,
    timeout: 30000,
    args: [
      '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  await mainFlow(browser);
  await markupEmail(browser);
} catch (err) {
  failed = true;
  console.error(`browser flow: failed during "${current}": ${err.stack || err}`);
} finally {
  if (browser) {
    await browser.close().catch(() => {});
  }
  clearTimeout(guard);
}
console.log(failed ? 'browser flow: FAILED' : `browser flow: ok (${passed} checks)`);
process.exit(failed ? 1 : 0);
