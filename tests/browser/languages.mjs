// The storefront in each language, in headless Chromium whose locale states it: on a desktop
// (1280×900) and a phone (390×844), light and dark, every page passes axe-core, nothing runs off
// the side, <html lang dir> is right, Persian mirrors the layout while the configuration stays
// left to right, the phone's card names no QR code and the desktop's code scans to the
// configuration. Screenshots of each page go to SCREENSHOTS.
// Env: BASE_URL (the storefront), SCREENSHOTS, CHROMIUM_BIN.
import {
  buy, check, checkAxe, cspViolations, kDesktop, kPhone, newEmail, newPage, register, requireEnv, runWithBrowser,
  scanQr, screenshot, signIn, step,
} from './common.mjs';

const kWholeRunMs = 380000;

const { BASE_URL: base } = requireEnv('languages.mjs', ['BASE_URL', 'SCREENSHOTS']);

const kLangs = [
  { locale: 'en-US', tag: 'en', dir: 'ltr', signIn: 'Sign in', schemes: ['light', 'dark'] },
  { locale: 'fa-IR', tag: 'fa', dir: 'rtl', signIn: 'ورود', schemes: ['light', 'dark'] },
  { locale: 'zh-CN', tag: 'zh-CN', dir: 'ltr', signIn: '登录', schemes: ['light', 'dark'] },
  // Laid out like English: light only, to keep the run short.
  { locale: 'ru-RU', tag: 'ru', dir: 'ltr', signIn: 'Войти', schemes: ['light'] },
  { locale: 'tr-TR', tag: 'tr', dir: 'ltr', signIn: 'Giriş yap', schemes: ['light'] },
];
const kDevices = [kDesktop, kPhone];

// The page's layout: its language and direction, overflow, and where the brand and the menu sit.
async function layout(page) {
  return page.evaluate(() => {
    const brand = document.querySelector('.brand').getBoundingClientRect();
    const nav = document.querySelector('.nav').getBoundingClientRect();
    const row = document.querySelector('.header-row').getBoundingClientRect();
    return {
      lang: document.documentElement.getAttribute('lang'),
      dir: document.documentElement.getAttribute('dir'),
      overflow: document.documentElement.scrollWidth - window.innerWidth,
      rowLeft: row.left,
      rowRight: row.right,
      brandLeft: brand.left,
      brandRight: brand.right,
      navLeft: nav.left,
      navRight: nav.right,
    };
  });
}

async function checkPage(page, lang, where, shot) {
  const l = await layout(page);
  check(l.lang === lang.tag && l.dir === lang.dir, `${where}: <html lang=${l.lang} dir=${l.dir}>`);
  check(l.overflow <= 0, `${where}: runs ${l.overflow}px off the side`);
  // Mirrored: in Persian the brand starts at the right edge, ahead of the menu; in the
  // others at the left edge (on a phone the menu may wrap below it).
  const mirrored = lang.dir === 'rtl'
    ? l.brandRight >= l.navRight && l.rowRight - l.brandRight < 30
    : l.brandLeft <= l.navLeft && l.brandLeft - l.rowLeft < 30;
  check(mirrored, `${where}: header not laid out for ${lang.dir}: ${JSON.stringify(l)}`);
  await screenshot(page, shot);
  await checkAxe(page, where);
}

async function run(browser, lang, device) {
  const { name } = device;
  const { context, page } = await newPage(browser, device, { locale: lang.locale });
  const email = newEmail(`lang-${lang.tag}-${name}`);
  const where = `${lang.tag} ${name}`;

  step(`${where}: signed out`);
  await page.goto(`${base}/`);
  check((await page.locator('.plan-list .plan').count()) === 3, `${where}: the home page lists the plans`);
  await register(page, base, email);
  check((await page.inputValue('#email')) === email, `${where}: the sign-in page keeps the new e-mail`);
  check((await page.locator('.notice').textContent()).includes(email), `${where}: a greeting names it`);
  check((await page.locator('form[action="/login"] button').textContent()) === lang.signIn,
    `${where}: the sign-in button reads "${lang.signIn}"`);
  await signIn(page, base, email);
  await buy(page, 'quarter');

  step(`${where}: the purchase card`);
  const card = page.locator('article.purchase').first();
  const config = await card.locator('pre.config').textContent();
  check(config.includes('[Interface]'), `${where}: the configuration is on the card`);
  if (name === 'phone') {
    check(!(await card.locator('.qr-box').isVisible()), `${where}: a phone shows no QR code`);
    check(await card.locator('.phone-steps').isVisible(), `${where}: a phone shows its steps`);
    const text = await card.innerText();
    check(!/QR|scan/i.test(text) && !/二维码|اسکن/.test(text), `${where}: the phone card names a code: ${text}`);
  } else {
    check(await card.locator('img.qr').isVisible(), `${where}: a desktop shows the QR code`);
    check(!(await card.locator('.phone-steps').isVisible()), `${where}: a desktop hides the phone steps`);
    check((await scanQr(page)) === config, `${where}: the QR code scans to the configuration`);
  }
  await card.locator('details.config-text summary').click();
  const pre = await card.locator('pre.config').evaluate((el) => ({
    dir: getComputedStyle(el).direction, attr: el.getAttribute('dir'),
  }));
  check(pre.dir === 'ltr' && pre.attr === 'ltr', `${where}: the configuration reads ${pre.dir}`);

  for (const scheme of lang.schemes) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const target of ['/', '/cabinet', '/account']) {
      step(`${where} ${scheme}: ${target}`);
      await page.goto(`${base}${target}`);
      await checkPage(page, lang, `${where} ${scheme} ${target}`,
        `lang-${lang.tag}-${name}-${scheme}-${target === '/' ? 'home' : target.slice(1)}`);
    }
  }
  step(`${where}: signed-out forms`);
  await page.goto(`${base}/logout`);
  for (const scheme of lang.schemes) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.goto(`${base}/login`);
    await page.fill('#email', email);
    await page.fill('#password', 'not the password');
    await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/login' && r.request().method() === 'POST'),
      page.click('form[action="/login"] button[type="submit"]'),
    ]);
    await page.waitForLoadState('load');
    check((await page.inputValue('#email')) === email, `${where}: a refused sign-in keeps the e-mail`);
    await checkPage(page, lang, `${where} ${scheme} /login refused`, `lang-${lang.tag}-${name}-${scheme}-login-error`);
    await page.goto(`${base}/register`);
    await checkPage(page, lang, `${where} ${scheme} /register`, `lang-${lang.tag}-${name}-${scheme}-register`);
  }
  await context.close();
}

await runWithBrowser('languages', kWholeRunMs, async (browser) => {
  for (const lang of kLangs) {
    for (const device of kDevices) {
      await run(browser, lang, device);
    }
  }
  step('no page in any language broke its content policy');
  check(cspViolations.length === 0, `CSP violations:\n${cspViolations.join('\n')}`);
});
