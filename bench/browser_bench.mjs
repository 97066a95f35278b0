// The baseline of browser_bench.py: the same loopback page, one text extraction and one element
// screenshot, through playwright-core driving the machine's Chromium. Exits 0 when the text and
// the screenshot's digest match, 1 otherwise; prints the screenshot's digest.
//
//   node browser_bench.mjs URL SELECTOR EXPECTED_TEXT CAPTURE_SELECTOR [EXPECTED_SHA256]
import { createHash } from 'node:crypto';
import { chromium } from 'playwright-core';

const [url, selector, expectedText, captureSelector, expectedSha = ''] = process.argv.slice(2);

// The runtime's switches (src/browser/runtime.cpp) for an 800x600 de-CH page; Playwright adds its
// own pipe switch and profile.
const args = [
  '--no-first-run', '--no-default-browser-check', '--headless', '--hide-scrollbars', '--mute-audio',
  '--disable-background-networking', '--enable-features=NetworkService,NetworkServiceInProcess',
  '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows', '--disable-breakpad',
  '--disable-client-side-phishing-detection', '--disable-default-apps', '--disable-dev-shm-usage',
  '--disable-extensions', '--disable-features=LazyImageLoading,LazyFrameLoading', '--disable-hang-monitor',
  '--disable-ipc-flooding-protection', '--disable-popup-blocking', '--disable-prompt-on-repost',
  '--disable-renderer-backgrounding', '--disable-sync', '--force-color-profile=srgb', '--metrics-recording-only',
  '--safebrowsing-disable-auto-update', '--enable-automation', '--password-store=basic', '--use-mock-keychain',
  '--window-size=800,600', '--lang=de-CH', '--disable-component-update',
];
if (process.getuid() === 0) args.push('--no-sandbox');  // Chromium refuses to start as root without it

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
let ok = false;
try {
  const context = await browser.newContext({
    viewport: { width: 800, height: 600 }, locale: 'de-CH', timezoneId: 'UTC', reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const text = await page.locator(selector).textContent();
  const png = await page.locator(captureSelector).screenshot({ animations: 'disabled' });
  const digest = 'sha256:' + createHash('sha256').update(png).digest('hex');
  console.log(digest);
  ok = text.trim() === expectedText && (expectedSha === '' || digest === expectedSha);
} finally {
  await browser.close();
}
process.exit(ok ? 0 : 1);
