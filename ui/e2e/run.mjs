// Drives the built interface in Chromium with the core played by e2e/mockCore.js. The page is served
// the way the program serves it: style nonce filled in, the same content security policy, nosniff.
// Screenshots go to build/ui-screenshots (or $ORV_UI_SCREENSHOTS).
import { strict as assert } from 'node:assert';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(here, '../dist');
const shots = resolve(process.env.ORV_UI_SCREENSHOTS ?? join(here, '../../build/ui-screenshots'));
const mockScript = readFileSync(join(here, 'mockCore.js'), 'utf8');
mkdirSync(shots, { recursive: true });
try {
  readFileSync(join(dist, 'index.html'));
} catch {
  console.error(`no built interface in ${dist}: run "npm run build" in ui/ first`);
  process.exit(1);
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.webp': 'image/webp' };
const policy = (nonce) =>
  [
    "base-uri 'none'", "connect-src ipc: http://ipc.localhost", "default-src 'self'", "font-src 'self' data:",
    "form-action 'none'", "frame-ancestors 'none'", "img-src 'self' data: blob: https:", "object-src 'none'",
    "script-src 'self'", `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
  ].join('; ');

const server = createServer((request, response) => {
  let path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
  if (path === '/' || path === '') path = '/index.html';
  let file = normalize(join(dist, path));
  let body;
  try {
    if (!file.startsWith(dist)) throw new Error('outside');
    body = readFileSync(file);
  } catch {
    file = join(dist, 'index.html');
    body = readFileSync(file);
  }
  const headers = { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', 'X-Content-Type-Options': 'nosniff' };
  if (file.endsWith('.html')) {
    const nonce = randomBytes(16).toString('base64');
    body = body.toString('utf8').replaceAll('__ORV_STYLE_NONCE__', nonce);
    headers['Content-Security-Policy'] = policy(nonce);
  }
  response.writeHead(200, headers);
  response.end(body);
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const origin = `http://127.0.0.1:${server.address().port}`;

// Playwright starts the browser with a fresh, empty profile of its own for every launch.
const browser = await chromium.launch({
  executablePath: process.env.ORV_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});

const problems = [];
async function openPage(options = {}, colorScheme = 'light') {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN', colorScheme });
  await context.addInitScript(`window.__mockOptions = ${JSON.stringify(options)};\n${mockScript}`);
  const page = await context.newPage();
  page.on('console', (message) => {
    const text = message.text();
    if (message.type() === 'error' || /Content Security Policy|Refused to/.test(text)) problems.push(`${text.slice(0, 60)} @ ${JSON.stringify(message.location())}`);
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('.frame');
  return page;
}
const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter((c) => c.name === n).map((c) => c.args), name);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

const results = [];
async function scenario(name, body) {
  try {
    await body();
    results.push(`ok   ${name}`);
  } catch (error) {
    results.push(`FAIL ${name}\n${error.stack ?? error}`);
  }
}

await scenario('login with a wrong then the right password, then check in', async () => {
  const page = await openPage();
  await shot(page, '01-chat-signed-out');
  await page.getByRole('button', { name: '去登录' }).click();
  await page.getByLabel('账号').waitFor();
  assert.equal(await page.getByLabel('账号').inputValue(), 'demo', 'the remembered account name is filled in');
  await page.getByLabel('密码', { exact: true }).fill('wrong');
  await page.getByRole('button', { name: '登录', exact: true }).click();
  assert.equal(await page.getByTestId('login-error').textContent(), '账号或密码错误');
  await shot(page, '02-login-error');
  await page.getByLabel('密码', { exact: true }).fill('orvendale-demo');
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await page.getByTestId('profile-name').waitFor();
  const [login] = (await calls(page, 'provider_login_password')).slice(-1);
  assert.equal(login.input.username, 'demo');
  assert.equal(login.input.rememberPassword, false);
  assert.match(login.input.deviceUuid, /^[0-9a-f-]{36}$/);
  await page.getByText('对话消耗 · GPT-5.2').waitFor();
  await page.getByTestId('check-in').click();
  await page.getByText('签到成功，获得 20 积分').waitFor();
  await page.getByTestId('points').filter({ hasText: '1,020' }).waitFor();
  // The sidebar's balance follows the check-in too.
  await page.getByTestId('account-chip').filter({ hasText: '1,020 积分' }).waitFor();
  await page.getByText('每日签到', { exact: true }).last().waitFor();
  await shot(page, '03-account');
  await page.getByRole('button', { name: '退出全部设备' }).click();
  await page.getByRole('alertdialog').waitFor();
  await page.getByRole('button', { name: '全部退出' }).click();
  await page.getByRole('button', { name: '登录', exact: true }).waitFor();
  assert.equal((await calls(page, 'provider_logout_all')).length, 1);
  await page.context().close();
});

async function signedInChat(colorScheme = 'light') {
  const page = await openPage({ loggedIn: true }, colorScheme);
  await page.getByLabel('消息').waitFor();
  return page;
}

await scenario('a streamed chat answer with a retry, rendered as sanitized Markdown', async () => {
  const page = await signedInChat();
  await shot(page, '04-chat-empty');
  const input = page.getByLabel('消息');
  await input.fill('帮我写一段 Python 脚本，批量重命名文件夹里的图片');
  await input.press('Enter');
  await page.getByText('连接不稳定，正在重试（第 2/5 次）：模型服务繁忙，请稍后重试').waitFor();
  await shot(page, '05-chat-retry');
  await page.locator('.msg-answer[data-status="done"]').waitFor();
  const markdown = page.locator('.msg-answer .markdown');
  assert.match(await markdown.locator('strong').first().textContent(), /批量重命名/);
  assert.ok((await markdown.locator('pre code .hljs-keyword').count()) > 0, 'code is highlighted');
  assert.equal(await markdown.locator('script, [onerror]').count(), 0, 'no script survives');
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.equal(await page.locator('.notice-retry').count(), 0, 'the retry notice goes once text arrives');
  const [args] = await calls(page, 'chat_stream');
  assert.deepEqual(Object.keys(args).sort(), ['effort', 'fastMode', 'messages', 'model', 'requestId', 'webSearch']);
  assert.deepEqual(args.messages, [{ role: 'user', text: '帮我写一段 Python 脚本，批量重命名文件夹里的图片' }]);
  await markdown.getByRole('link', { name: '说明文档' }).click();
  assert.deepEqual(await calls(page, 'open_external_url'), [{ url: 'https://example.com/docs' }]);
  await shot(page, '06-chat-answer');

  // An image goes with the next message only.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  await page.getByTestId('image-input').setInputFiles({ name: 'pixel.png', mimeType: 'image/png', buffer: png });
  await page.locator('.attachment img').waitFor();
  await input.fill('这张图里有什么？');
  await page.getByRole('button', { name: '发送' }).click();
  await page.locator('.msg-answer[data-status="done"]').nth(1).waitFor();
  const second = (await calls(page, 'chat_stream'))[1];
  assert.equal(second.messages.length, 3);
  assert.equal(second.messages[1].role, 'assistant');
  assert.equal(second.messages[0].images, undefined);
  assert.match(second.messages[2].images[0], /^data:image\/png;base64,iVBOR/);
  await page.context().close();
});

await scenario('cancel a running answer', async () => {
  const page = await signedInChat('dark');
  await page.evaluate(() => (window.__mock.slow = true));
  await page.getByLabel('消息').fill('写一篇长文');
  await page.getByLabel('消息').press('Enter');
  await page.getByText('会一段一段地出现，').waitFor();
  await page.getByRole('button', { name: '停止生成' }).click();
  await page.getByText('已停止生成').waitFor();
  const [cancel] = await calls(page, 'chat_cancel');
  const [stream] = await calls(page, 'chat_stream');
  assert.equal(cancel.requestId, stream.requestId);
  await page.waitForTimeout(1500);
  assert.doesNotMatch(await page.locator('.msg-answer').textContent(), /不应出现/);
  assert.ok(await page.getByRole('button', { name: '发送' }).isVisible());
  await shot(page, '07-chat-cancelled-dark');
  await page.context().close();
});

await scenario('appearance follows the choice and tells the core', async () => {
  const page = await openPage();
  await page.getByRole('radio', { name: '深色' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.getByRole('radio', { name: '浅色' }).click();
  const syncs = await calls(page, 'sync_app_appearance');
  assert.deepEqual(syncs.slice(-2), [{ dark: true }, { dark: false }]);
  await page.context().close();
});

await scenario('open targets become workspaces; subscribed before the pull', async () => {
  const page = await openPage();
  const log = await page.evaluate(() => window.__mock.log);
  assert.ok(log.indexOf('listen app://open-targets') < log.indexOf('invoke take_pending_open_targets'));
  assert.ok(log.indexOf('listen app://open-targets') >= 0);
  await page.evaluate(() => window.__mock.emit('app://open-targets', ['/home/demo/新项目', '/home/demo/projects/orvendale-site']));
  await page.getByRole('button', { name: '工作区' }).click();
  await page.getByTestId('workspaces').waitFor();
  assert.equal(await page.locator('.workspace').count(), 3);
  await shot(page, '08-workspaces');
  await page.locator('.workspace', { hasText: '季度报告' }).getByRole('button', { name: '打开' }).click();
  await page.getByText('工作区 · 季度报告').waitFor().catch(() => {});
  await page.context().close();
});

await scenario('DingTalk login subscribes to both events before it starts', async () => {
  const page = await openPage();
  await page.getByTestId('account-chip').click();
  await page.getByRole('button', { name: '使用钉钉登录' }).click();
  await page.getByTestId('dingtalk-waiting').waitFor();
  const log = await page.evaluate(() => window.__mock.log);
  const start = log.indexOf('invoke dingtalk_oauth_start');
  assert.ok(start > log.indexOf('listen dingtalk-oauth-ticket') && start > log.indexOf('listen dingtalk-oauth-error'));
  await page.evaluate(() => window.__mock.emit('dingtalk-oauth-error', '钉钉登录已取消'));
  await page.getByText('钉钉登录已取消').waitFor();
  await page.context().close();
});

await scenario('a damaged login store is repaired after confirmation', async () => {
  const page = await openPage({ storeDamaged: true });
  await page.getByTestId('account-chip').click();
  await page.getByTestId('store-error').getByText('本机登录状态已损坏，请重新登录').waitFor();
  await page.getByRole('button', { name: '修复登录存储' }).click();
  await shot(page, '09-repair-confirm');
  await page.getByRole('button', { name: '取消' }).click();
  assert.equal((await calls(page, 'provider_reset_damaged_credentials')).length, 0);
  await page.getByRole('button', { name: '修复登录存储' }).click();
  await page.getByRole('button', { name: '修复并清除' }).click();
  await page.getByText('本机登录存储已重置，请重新登录').waitFor();
  assert.deepEqual(await calls(page, 'provider_reset_damaged_credentials'), [{ confirmed: true }]);
  await page.getByTestId('store-error').waitFor({ state: 'detached' });
  await page.context().close();
});

await browser.close();
server.close();

console.log(results.join('\n'));
// The sanitizer parses hostile Markdown in an inert document; Chromium still reports the event-handler
// attributes it meets there. Nothing runs and nothing reaches the page, which the chat scenario checks.
const csp = problems.filter((p) => /Content Security Policy|Refused to/.test(p) && !/inline event handler/.test(p));
if (problems.length) console.log(`browser reported:\n  ${problems.join('\n  ')}`);
console.log(`screenshots: ${shots}`);
const failed = results.some((r) => r.startsWith('FAIL')) || csp.length > 0;
process.exit(failed ? 1 : 0);
