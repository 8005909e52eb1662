// The storefront as people use it, in headless Chromium, on a desktop (1280×900) and a phone
// (390×844), light and dark: register, sign in, buy, read the configuration, download it, scan
// its QR code, sign out and press Back; without JavaScript; impatient triple clicks against a
// slow service; a cabinet of 100 purchases; axe-core on every page; an e-mail holding markup;
// the account page and the password reset by mail on a desktop and a phone; no page may break
// its Content-Security-Policy.
// Env: BASE_URL (the storefront), SLOW_BASE_URL (one whose service answers after 1.5 s),
// SCREENSHOTS (a directory for pictures), CHROMIUM_BIN (/usr/bin/chromium by default),
// MAILDIR (where the SMTP server keeps the storefront's mail).
import fs from 'node:fs';
import path from 'node:path';
import {
  buy, check, checkAxe, cspViolations, kDesktop, kPhone, kStepTimeoutMs, navigated, newEmail,
  newPage, password, pathOf, register, requireEnv, runWithBrowser, scanQr, screenshot, signIn, step,
} from './common.mjs';

const kWholeFlowMs = 330000;
const kPageBudgetBytes = 600 * 1024;

const { BASE_URL: base, SLOW_BASE_URL: slowBase, MAILDIR: maildir } =
  requireEnv('flow.mjs', ['BASE_URL', 'SLOW_BASE_URL', 'SCREENSHOTS', 'MAILDIR']);
const adminUrl = process.env.ADMIN_URL;
const adminToken = process.env.ADMIN_TOKEN;

const kPlanNames = { month: '1 month', quarter: '3 months', year: '12 months' };
const kPlanMonths = { month: 1, quarter: 3, year: 12 };

// Reads every purchase shown in the cabinet, in page order.
async function purchases(page) {
  return page.locator('article.purchase').evaluateAll((articles) =>
    articles.map((a) => ({
      plan: a.dataset.plan ?? '',
      name: a.querySelector('.plan-name')?.textContent ?? '',
      title: a.querySelector('h3')?.textContent ?? '',
      dates: a.querySelector('.purchase-dates')?.textContent ?? '',
      times: [...a.querySelectorAll('.purchase-dates time')].map((t) => t.getAttribute('datetime')),
      config: a.querySelector('pre.config')?.textContent ?? '',
      isNew: a.classList.contains('is-new'),
      qrs: a.querySelectorAll('img.qr').length,
      qrWidth: a.querySelector('img.qr')?.getBoundingClientRect().width ?? 0,
      download: a.querySelector('a[download]')?.getAttribute('download') ?? '',
    })),
  );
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

// The card of a plan on sale: its name and price, the purchase time with its zone, and the
// end of the plan that many calendar months later.
function checkCard(card, plan) {
  check(card.plan === plan, `data-plan ${card.plan}, expected ${plan}`);
  check(card.name === kPlanNames[plan], `plan name shown: ${card.name}`);
  check(/\$\d+/.test(card.title), `no price on the card: ${card.title}`);
  check(/Bought \d{4}-\d\d-\d\d \d\d:\d\d \S+/.test(card.dates) && /Valid until/.test(card.dates),
    `purchase time with zone and valid-until expected: ${card.dates}`);
  check(card.times.length === 2, `two <time> elements expected: ${card.times}`);
  const [bought, until] = card.times.map((t) => new Date(t.replace(/([+-]\d\d)(\d\d)$/, '$1:$2')));
  const months = (until.getUTCFullYear() - bought.getUTCFullYear()) * 12 +
    until.getUTCMonth() - bought.getUTCMonth();
  check(Math.abs(months - kPlanMonths[plan]) <= 1 && until > bought,
    `valid until ${card.times[1]} is not ${kPlanMonths[plan]} months after ${card.times[0]}`);
}

// Clicks the n-th download link and gives the file's name and text.
async function download(page, n) {
  const [file] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('article.purchase a[download]').nth(n).click(),
  ]);
  const chunks = [];
  for await (const chunk of await file.createReadStream()) {
    chunks.push(chunk);
  }
  return { name: file.suggestedFilename(), text: Buffer.concat(chunks).toString('utf8') };
}

// After signing out, Back must not bring a configuration out of the browser's cache.
async function signOutAndBack(page, b) {
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/'),
    page.locator('a[href="/logout"]').first().click(),
  ]);
  await page.goBack();
  await page.waitForLoadState('load');
  const text = await page.locator('body').innerText();
  check(!text.includes('PrivateKey') && (await page.locator('pre.config').count()) === 0,
    `Back after sign-out shows a configuration at ${page.url()}`);
  await page.goto(`${b}/cabinet`);
  check(pathOf(page) === '/login', `the cabinet should send a signed-out visitor to /login, got ${page.url()}`);
}

// The contrast ratio of two CSS colours "rgb(r, g, b)".
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// Tabs to the first header link and measures its focus ring against the header behind it.
async function checkFocusRing(page, where) {
  await page.locator('body').focus();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');  // past the brand, to a navigation link
  const ring = await page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    let back = el.parentElement;
    while (back && getComputedStyle(back).backgroundColor.match(/rgba\(.*, 0\)$/)) {
      back = back.parentElement;
    }
    return {
      tag: el.tagName, width: parseFloat(style.outlineWidth), style: style.outlineStyle,
      color: style.outlineColor, behind: back ? getComputedStyle(back).backgroundColor : 'rgb(255, 255, 255)',
    };
  });
  check(ring.tag === 'A' && ring.style !== 'none' && ring.width >= 2,
    `${where}: the focused link shows no ring: ${JSON.stringify(ring)}`);
  const ratio = contrast(ring.color, ring.behind);
  check(ratio >= 3, `${where}: focus ring ${ring.color} on ${ring.behind} contrasts ${ratio.toFixed(2)}:1`);
}

// Every link, button and summary in the header and the cabinet is at least 44 px tall.
async function checkTouchTargets(page, where) {
  const small = await page.evaluate(() =>
    [...document.querySelectorAll('header a, main a.btn, main button, main summary, .config-actions a, .notice a')]
      .filter((el) => el.getClientRects().length > 0)
      .map((el) => ({ text: el.textContent.trim(), h: el.getBoundingClientRect().height }))
      .filter((t) => t.h < 44));
  check(small.length === 0, `${where}: touch targets under 44 px: ${JSON.stringify(small)}`);
}

// Desktop, light: the whole way through, with feedback, download, QR codes, axe and Back.
async function desktopFlow(browser) {
  const { context, page } = await newPage(browser, kDesktop, { colorScheme: 'light' });
  const email = newEmail('desktop');

  step('desktop: signed-out pages pass axe');
  await page.goto(`${base}/`);
  await checkAxe(page, 'desktop home, signed out');
  await checkFocusRing(page, 'desktop light');
  await register(page, base, email);
  await checkAxe(page, 'desktop login');
  await page.goto(`${base}/register`);
  await checkAxe(page, 'desktop register');

  step('desktop: sign in to an empty cabinet');
  await signIn(page, base, email);
  check((await page.locator('.card .email').first().textContent()) === email,
    'the cabinet should show the signed-in e-mail');
  check((await purchases(page)).length === 0, 'a new user has no purchases');
  await checkAxe(page, 'desktop cabinet, empty');
  await checkTouchTargets(page, 'desktop cabinet');

  step('desktop: a purchase says it worked and shows where the configuration is');
  await buy(page, 'quarter');
  check(new URL(page.url()).hash === '#just-bought', `landed on ${page.url()}`);
  const notice = page.locator('.notice[role="status"]');
  check((await notice.count()) === 1 && (await notice.textContent()).includes('3 months'),
    'a success notice naming the plan');
  check(await page.locator('#just-bought').isVisible(), 'the new purchase is on screen');
  let shown = await purchases(page);
  check(shown.length === 1 && shown[0].isNew, 'one purchase, marked new');
  checkCard(shown[0], 'quarter');
  checkConfig(shown[0].config, 'quarter', email);
  check(shown[0].qrs === 1 && shown[0].qrWidth >= 150, `one QR code big enough to scan: ${shown[0].qrWidth}px`);
  const firstConfig = shown[0].config;
  check((await scanQr(page, 0)) === firstConfig, 'the QR code should scan to the configuration');
  await checkAxe(page, 'desktop cabinet, just bought');

  step('desktop: the cabinet page is never cached');
  const again = await page.goto(`${base}/cabinet`);
  check(again.headers()['cache-control'] === 'no-store', `Cache-Control: ${again.headers()['cache-control']}`);
  shown = await purchases(page);
  check(shown.length === 1 && shown[0].config === firstConfig && !shown[0].isNew,
    'a reload keeps the purchase and drops the "new" mark');
  check((await page.locator('.notice').count()) === 0, 'the notice shows once');

  step('desktop: a second purchase is listed after the first');
  await buy(page, 'month');
  shown = await purchases(page);
  check(shown.length === 2 && shown[0].config === firstConfig && shown[1].plan === 'month',
    `purchases out of order: ${shown.map((p) => p.plan)}`);
  check(!shown[0].isNew && shown[1].isNew, 'only the newest is marked');
  checkConfig(shown[1].config, 'month', email);
  check((await scanQr(page, 1)) === shown[1].config, 'the second QR code should scan to its configuration');

  step('desktop: download and copy');
  const file = await download(page, 0);
  check(file.name.endsWith('.conf') && file.text === firstConfig, `download ${file.name}: ${file.text}`);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await page.locator('button[data-copy]').first().click();
  await page.locator('.copy-status').first().filter({ hasText: 'Copied' }).waitFor();
  check((await page.evaluate(() => navigator.clipboard.readText())) === firstConfig, 'the clipboard holds the text');

  step('desktop: a failed purchase shows its error and is not cached either');
  await page.evaluate(() => { document.querySelector('input[name="plan"]').value = 'no-such-plan'; });
  await page.check('input[name="plan"][value="no-such-plan"]');
  const [failed] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/buy'),
    page.click('form.buy-form button[type="submit"]'),
  ]);
  await page.waitForLoadState('load');
  check(failed.status() === 200 && failed.headers()['cache-control'] === 'no-store',
    `failed purchase: ${failed.status()} ${failed.headers()['cache-control']}`);
  // What happened first, in the customer's words; then the service's own text.
  check((await page.locator('.error p').first().textContent()).startsWith('Nothing was bought.'),
    'the error says nothing was bought');
  check((await page.locator('.error .detail').textContent()).startsWith('API error: '), 'the error shows');
  check((await purchases(page)).length === 2, 'nothing stored');
  await checkAxe(page, 'desktop cabinet with an error');

  step('desktop: signed-in home page');
  const home = await page.goto(`${base}/`);
  check(home.headers()['cache-control'] === 'no-store', 'the signed-in home page is not cached');
  await checkAxe(page, 'desktop home, signed in');
  await screenshot(page, 'desktop-home-light', false);
  await page.goto(`${base}/cabinet`);
  await screenshot(page, 'desktop-cabinet-light');

  step('desktop: sign out, then Back');
  await signOutAndBack(page, base);
  const signedOut = await page.goto(`${base}/`);
  check(signedOut.headers()['cache-control'] === undefined, 'the signed-out home page is as before');
  await context.close();
}

// The phone, light or dark: layout, hints, touch targets, focus ring, axe, screenshots.
async function phoneFlow(browser, scheme) {
  const { context, page } = await newPage(browser, kPhone, { colorScheme: scheme });
  const email = newEmail(`phone-${scheme}`);

  step(`phone ${scheme}: signed-out pages`);
  await page.goto(`${base}/`);
  await checkAxe(page, `phone ${scheme} home`);
  await checkTouchTargets(page, `phone ${scheme} home`);
  await checkFocusRing(page, `phone ${scheme}`);
  const colours = await page.evaluate(() => ({
    back: getComputedStyle(document.body).backgroundColor,
    text: getComputedStyle(document.body).color,
  }));
  const dark = contrast(colours.back, 'rgb(0, 0, 0)') < contrast(colours.back, 'rgb(255, 255, 255)');
  check(dark === (scheme === 'dark'), `the ${scheme} scheme shows ${colours.back} behind ${colours.text}`);
  await page.goto(`${base}/register`);
  await checkAxe(page, `phone ${scheme} register`);
  await register(page, base, email);
  await checkAxe(page, `phone ${scheme} login`);
  await signIn(page, base, email);
  await checkAxe(page, `phone ${scheme} cabinet, empty`);

  step(`phone ${scheme}: buy and read the configuration on the phone`);
  await buy(page, 'year');
  const card = page.locator('article.purchase').first();
  check(await page.locator('#just-bought').isVisible(), 'the new purchase is on screen after buying');
  const fit = await page.locator('pre.config').first().evaluate((pre) => ({
    scroll: pre.scrollWidth, client: pre.clientWidth, right: pre.getBoundingClientRect().right,
    page: document.documentElement.clientWidth, tabindex: pre.getAttribute('tabindex'),
    label: pre.getAttribute('aria-label'),
  }));
  check(fit.scroll <= fit.client && fit.right <= fit.page,
    `the configuration is cut off: ${JSON.stringify(fit)}`);
  check(fit.tabindex === '0' && fit.label, 'the configuration block is focusable and labelled');
  check(!(await card.locator('img.qr').isVisible()), 'no QR code to scan with the phone itself');
  check(await card.locator('.phone-steps').isVisible(), 'the phone is told to install, download and open');
  check(!/QR|scan/i.test(await card.innerText()), 'the phone card names no code to scan');
  const details = page.locator('details.setup');
  check(!(await details.evaluate((d) => d.open)), 'setup steps start folded');
  await details.locator('summary').click();
  check((await details.locator('ol').first().locator('li').count()) === 3, 'three steps on a phone');
  await checkTouchTargets(page, `phone ${scheme} cabinet`);
  await checkAxe(page, `phone ${scheme} cabinet, just bought`);
  const shown = await purchases(page);
  checkCard(shown[0], 'year');
  const file = await download(page, 0);
  check(file.text === shown[0].config, 'the phone downloads the configuration');
  await screenshot(page, `phone-cabinet-${scheme}`);
  await page.goto(`${base}/`);
  await checkAxe(page, `phone ${scheme} home, signed in`);

  step(`phone ${scheme}: sign out, then Back`);
  await signOutAndBack(page, base);
  await context.close();
}

// No JavaScript, slow service: three quick clicks buy once; the download link still works.
async function noScriptFlow(browser) {
  const { context, page } = await newPage(browser, kPhone, { javaScriptEnabled: false });
  const email = newEmail('noscript');
  step('no script: register and sign in');
  await register(page, slowBase, email);
  await signIn(page, slowBase, email);
  check(await page.locator('button[data-copy]').first().isHidden().catch(() => true), 'no Copy without script');

  step('no script: three quick submissions buy once');
  const button = page.locator('form.buy-form button[type="submit"]');
  let posts = 0;
  page.on('request', (r) => { posts += r.method() === 'POST' && new URL(r.url()).pathname === '/buy' ? 1 : 0; });
  await page.check('input[name="plan"][value="month"]');
  // Raw pointer clicks on the same spot, which (unlike a locator's click) do not wait for the
  // navigation the first one starts: all three press the button of the page as loaded.
  const box = await button.boundingBox();
  await navigated(page, async () => {
    for (let i = 0; i < 3; i += 1) {
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForTimeout(100);
    }
  }, 30000);
  check(pathOf(page) === '/cabinet', `three clicks lead to ${page.url()}`);
  let shown = await purchases(page);
  console.log(`no script: the browser sent ${posts} purchase requests`);
  check(shown.length === 1, `three clicks bought ${shown.length} times`);
  check(shown[0].isNew, 'the purchase is marked new');
  checkConfig(shown[0].config, 'month', email);

  step('no script: the download link');
  const file = await download(page, 0);
  check(file.name.endsWith('.conf') && file.text === shown[0].config, `download ${file.name}`);

  step('no script: the same form sent three times at once buys once');
  const token = await page.locator('input[name="purchase_token"]').getAttribute('value');
  const replies = await Promise.all([0, 1, 2].map(() => page.request.post(`${slowBase}/buy`, {
    form: { plan: 'year', purchase_token: token }, maxRedirects: 0, timeout: 30000,
  })));
  check(replies.every((r) => r.status() === 303 && r.headers().location === '/cabinet'),
    `replies: ${replies.map((r) => `${r.status()} ${r.headers().location}`)}`);
  await page.goto(`${slowBase}/cabinet`);
  shown = await purchases(page);
  check(shown.length === 2 && shown[1].plan === 'year', `one more purchase expected: ${shown.map((p) => p.plan)}`);
  await signOutAndBack(page, slowBase);
  await context.close();
}

// With JavaScript, slow service: three quick clicks send one form; the button says why it waits.
async function impatientFlow(browser) {
  const { context, page } = await newPage(browser, kDesktop);
  const email = newEmail('impatient');
  step('script: three quick clicks on a slow purchase');
  await register(page, slowBase, email);
  await signIn(page, slowBase, email);
  await page.check('input[name="plan"][value="quarter"]');
  let posts = 0;
  page.on('request', (r) => { posts += r.method() === 'POST' && new URL(r.url()).pathname === '/buy' ? 1 : 0; });
  // Each a moment after the last, as a person clicks: without the page's guard each would
  // start a new request (the server would still buy once).
  const busy = page.locator('form.buy-form button[type="submit"]');
  let waiting = '';
  await navigated(page, async () => {
    waiting = await page.evaluate(async () => {
      const form = document.querySelector('form.buy-form');
      const button = form.querySelector('button[type="submit"]');
      for (let i = 0; i < 3; i += 1) {
        form.requestSubmit(button);
        await new Promise((resolve) => { setTimeout(resolve, 150); });
      }
      return `${button.disabled} ${button.textContent}`;
    });
  }, 30000);
  check(waiting.startsWith('true Buying'), `while buying the button shows: ${waiting}`);
  check(new URL(page.url()).hash === '#just-bought', `landed on ${page.url()}`);
  check(posts === 1, `the page sent ${posts} purchase requests`);
  const shown = await purchases(page);
  check(shown.length === 1 && shown[0].plan === 'quarter', `three clicks bought ${shown.length} times`);
  check(!(await busy.isDisabled()), 'the new page has a working button');
  await context.close();
}

// Where the clipboard API is missing (plain HTTP away from localhost), Copy selects the text,
// asks the browser to copy it and says truthfully which of the two happened.
async function copyWithoutClipboardApi(browser) {
  const { context, page } = await newPage(browser, kDesktop);
  await context.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
  });
  const email = newEmail('copy');
  step('copy without the clipboard API');
  await register(page, base, email);
  await signIn(page, base, email);
  await buy(page, 'month');
  check(await page.evaluate(() => navigator.clipboard === undefined), 'the clipboard API is gone');
  await page.locator('button[data-copy]').first().click();
  const status = page.locator('.copy-status').first();
  await status.filter({ hasText: /\S/ }).waitFor();
  const said = await status.textContent();
  check(said === 'Copied to the clipboard.' || said.startsWith('Could not copy automatically'),
    `Copy says: ${said}`);
  const selected = await page.evaluate(() => window.getSelection().toString());
  // The selection as text may drop the final line feed.
  check(selected.trimEnd() === (await purchases(page))[0].config.trimEnd(),
    `the selection holds the configuration: ${selected}`);
  await context.close();
}

// A cabinet of 100 purchases stays light, and every code still scans to its configuration.
async function heavyCabinet(browser) {
  const { context, page } = await newPage(browser, kDesktop);
  const email = newEmail('hundred');
  step('100 purchases');
  await register(page, base, email);
  await signIn(page, base, email);
  const plans = ['month', 'quarter', 'year'];
  for (let i = 0; i < 100; i += 1) {
    const r = await page.request.post(`${base}/buy`, {
      form: { plan: plans[i % 3] }, maxRedirects: 0, timeout: kStepTimeoutMs,
    });
    check(r.status() === 303, `purchase ${i + 1} answered ${r.status()}`);
  }
  const reply = await page.goto(`${base}/cabinet`);
  const bytes = (await reply.body()).length;
  console.log(`cabinet with 100 purchases: ${bytes} bytes`);
  check(bytes < kPageBudgetBytes, `the cabinet of 100 purchases weighs ${bytes} bytes`);
  const shown = await purchases(page);
  check(shown.length === 100, `100 purchases listed, saw ${shown.length}`);
  for (let i = 0; i < shown.length; i += 1) {
    check((await scanQr(page, i)) === shown[i].config, `QR code ${i + 1} does not scan to its configuration`);
  }
  await context.close();
}

async function markupEmail(browser) {
  const { context, page } = await newPage(browser, kDesktop);
  const email = `<b>x</b>${Date.now()}@t.io`;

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
  const file = await download(page, 0);
  check(file.text === shown[0].config, 'the download keeps the markup as text');
  await context.close();
}

// The reset link in the newest mail to `email`, waiting for it (bounded).
async function resetLinkFor(email) {
  const dir = path.join(maildir, 'new');
  for (let i = 0; i < 200; i += 1) {
    const files = fs.existsSync(dir) ? fs.readdirSync(dir) : [];
    for (const f of files) {
      const text = fs.readFileSync(path.join(dir, f), 'utf8');
      const link = text.match(/http:\/\/\S+\/reset\?token=[0-9a-f]{64}/);
      if (text.includes(`To: <${email}>`) && link) {
        return link[0];
      }
    }
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
  throw new Error(`no reset mail to ${email} in ${dir}`);
}

// The account page from the cabinet's header: sessions, a new password that signs the other
// browser out; then a forgotten password reset through the mail's link. Axe on every page.
async function accountFlow(browser, device) {
  const { context, page } = await newPage(browser, device);
  const email = newEmail(`account-${device.name}`);
  const next = 'a brand new passphrase';
  const last = 'the password after the reset';
  step(`${device.name}: the account page`);
  await register(page, base, email);
  await signIn(page, base, email);
  const elsewhere = await newPage(browser, kDesktop);
  await signIn(elsewhere.page, base, email);
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/account'),
    page.locator('header a[href="/account"]').click(),
  ]);
  check((await page.locator('.sessions li').count()) === 2, 'two sessions listed');
  check((await page.locator('.sessions li strong').count()) === 1, 'this browser is marked');
  await checkAxe(page, `${device.name} account page`);
  await screenshot(page, `${device.name}-account`);

  step(`${device.name}: a new password signs the other browser out`);
  await page.fill('#current-password', password);
  await page.fill('#new-password', next);
  await navigated(page, () => page.click('form[action="/account/password"] button[type="submit"]'));
  check((await page.locator('.notice').textContent()).includes('Your password was changed'),
    'the change is confirmed');
  check((await page.locator('.sessions li').count()) === 1, 'one session left');
  await checkAxe(page, `${device.name} account page after the change`);
  await elsewhere.page.goto(`${base}/cabinet`);
  check(pathOf(elsewhere.page) === '/login', 'the other browser was signed out');
  await elsewhere.context.close();

  step(`${device.name}: forgot password, mail, new password`);
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/'),
    page.locator('a[href="/logout"]').first().click(),
  ]);
  await page.goto(`${base}/login`);
  await Promise.all([
    page.waitForURL((url) => url.pathname === '/forgot'),
    page.click('a[href="/forgot"]'),
  ]);
  await checkAxe(page, `${device.name} forgot page`);
  await page.fill('#email', email);
  await navigated(page, () => page.click('form[action="/forgot"] button[type="submit"]'));
  check((await page.locator('h1').textContent()) === 'Check your mail', 'the mail is announced');
  await checkAxe(page, `${device.name} mail sent page`);
  const link = await resetLinkFor(email);
  await page.goto(link);
  await checkAxe(page, `${device.name} reset page`);
  await screenshot(page, `${device.name}-reset`);
  await page.fill('#password', last);
  await navigated(page, () => page.click('form[action="/reset"] button[type="submit"]'));
  check((await page.locator('h1').textContent()) === 'Password changed', 'the reset is confirmed');
  await checkAxe(page, `${device.name} reset done`);
  await page.goto(link);
  check((await page.locator('h1').textContent()) === 'This link no longer works', 'the link works once');
  await signIn(page, base, email, last);
  await context.close();
}

// The operator's console: find a customer, disable them, see their sign-in refused, enable
// them again; axe on each console page.
async function consoleFlow(browser) {
  step('console: a customer registers');
  const email = newEmail('console');
  const shop = await newPage(browser, kDesktop);
  await register(shop.page, base, email);

  step('console: search finds them');
  const ops = await newPage(browser, kDesktop, {
    httpCredentials: { username: 'ops', password: adminToken },
  });
  const { page } = ops;
  await page.goto(`${adminUrl}/`);
  check(await page.isVisible('h1:text("Customers")'), 'console: the customer list');
  await checkAxe(page, 'console: customers');
  await page.fill('#q', email);
  await navigated(page, () => page.click('form[role="search"] button[type="submit"]'));
  const found = await page.locator('table.data-table tbody tr').count();
  check(found === 1, `console: search for ${email} listed ${found} rows`);
  await navigated(page, () => page.click(`a:text("${email}")`));
  check(pathOf(page) === '/customer', 'console: the customer page');
  await checkAxe(page, 'console: customer');

  step('console: disable');
  await navigated(page, () => page.click('form[action="/customer/disable"] button'));
  check((await page.textContent('.notice')).includes('The account is disabled'),
    'console: the disabled notice');
  check(await page.isVisible('form[action="/customer/enable"]'), 'console: the enable form');
  await checkAxe(page, 'console: customer disabled');
  await screenshot(page, 'console-customer');

  step('console: the disabled customer cannot sign in');
  await shop.page.goto(`${base}/login`);
  await shop.page.fill('#email', email);
  await shop.page.fill('#password', password);
  await navigated(shop.page, () => shop.page.click('form[action="/login"] button[type="submit"]'));
  check(pathOf(shop.page) === '/login', 'console: a disabled sign-in stays on /login');
  check((await shop.page.textContent('.error')).includes('This account has been disabled.'),
    'console: the sign-in refusal says the account is disabled');
  await checkAxe(shop.page, 'sign-in refused: disabled');

  step('console: enable, and the customer signs in');
  await navigated(page, () => page.click('form[action="/customer/enable"] button'));
  check((await page.textContent('.notice')).includes('enabled again'), 'console: enabled');
  await signIn(shop.page, base, email);
  await shop.context.close();
  await ops.context.close();
}

await runWithBrowser('browser flow', kWholeFlowMs, async (browser) => {
  await desktopFlow(browser);
  await phoneFlow(browser, 'light');
  await phoneFlow(browser, 'dark');
  await noScriptFlow(browser);
  await impatientFlow(browser);
  await copyWithoutClipboardApi(browser);
  await heavyCabinet(browser);
  await markupEmail(browser);
  await accountFlow(browser, kDesktop);
  await accountFlow(browser, kPhone);
  await consoleFlow(browser);
  step('no page broke its content policy');
  check(cspViolations.length === 0, `CSP violations:\n${cspViolations.join('\n')}`);
});
