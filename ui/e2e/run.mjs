// Drives the built interface in Chromium with the core played by e2e/mockCore.js. The page is served
// the way the program serves it: style nonce filled in, the same content security policy, nosniff.
// Screenshots go to build/ui-screenshots (or $ORV_UI_SCREENSHOTS).
import { strict as assert } from 'node:assert';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { designScenarios } from './design.mjs';
import { skillScenarios } from './skills.mjs';
import { everydayScenarios } from './everyday.mjs';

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
    "base-uri 'none'", "connect-src ipc: http://ipc.localhost orvenvideo:", "default-src 'self'", "font-src 'self' data:",
    "form-action 'none'", "frame-ancestors 'none'", "img-src 'self' data: blob: https:",
    "media-src 'self' blob: orvenvideo: http://orvenvideo.localhost http://127.0.0.1:* https:", "object-src 'none'",
    "script-src 'self'", `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
  ].join('; ');

const fixtures = join(here, 'fixtures');
const server = createServer((request, response) => {
  let path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
  // The fixture video stands in for the core's loopback endpoint.
  if (path === '/e2e-media/clip.webm') {
    response.writeHead(200, { 'Content-Type': 'video/webm', 'X-Content-Type-Options': 'nosniff' });
    response.end(readFileSync(join(fixtures, 'clip.webm')));
    return;
  }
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
// The microphone is Chromium's fake capture device playing a fixture recording: two seconds of a tone.
const voiceFixture = join(tmpdir(), `orv-e2e-voice-${process.pid}.wav`);
writeFileSync(voiceFixture, toneWav(2, 440));
process.on('exit', () => rmSync(voiceFixture, { force: true }));
const browser = await chromium.launch({
  executablePath: process.env.ORV_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${voiceFixture}`, '--autoplay-policy=no-user-gesture-required'],
});

function toneWav(seconds, frequency) {
  const rate = 16000;
  const samples = rate * seconds;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * frequency * i) / rate)), 44 + i * 2);
  return wav;
}

const problems = [];
async function openPage(options = {}, colorScheme = 'light', beforeLoad = null) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN', colorScheme });
  await context.addInitScript(`window.__mockOptions = ${JSON.stringify(options)};\n${mockScript}`);
  const page = await context.newPage();
  page.on('console', (message) => {
    const text = message.text();
    if (message.type() === 'error' || /Content Security Policy|Refused to/.test(text)) problems.push(`${text.slice(0, 60)} @ ${JSON.stringify(message.location())}`);
  });
  page.on('pageerror', (error) => problems.push(String(error)));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('.frame');
  return page;
}
const calls = (page, name) => page.evaluate((n) => window.__mock.calls.filter((c) => c.name === n).map((c) => c.args), name);
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });
// The page's clock at the first call of `name`.
const calledAt = (page, name) => page.evaluate((n) => window.__mock.calls.find((c) => c.name === n)?.at, name);
// A check that something has not happened yet, `ms` after `since` on the page's installed clock. That clock
// also runs on by itself, so on a loaded machine the real time spent since then would count as well: the
// clock is moved to that moment and held there while `check` runs, then runs on. A machine so slow that the
// moment has already passed skips the check.
async function checkHeldAt(page, since, ms, check) {
  const now = await page.evaluate(() => Date.now());
  if (now > since + ms) return;
  await page.clock.pauseAt(since + ms);
  try {
    await check();
  } finally {
    await page.clock.resume();
  }
}

const results = [];
// ORV_E2E_ONLY=<text> runs only the scenarios whose name contains the text.
const only = process.env.ORV_E2E_ONLY ?? '';
// ORV_E2E_SHARD=<k>/<n> runs every n-th scenario from the k-th on (k from 1), so that CTest can run the
// scenarios as several tests, each well inside its time limit on a slow machine.
const [shardIndex, shardCount] = (/^(\d+)\/(\d+)$/.exec(process.env.ORV_E2E_SHARD ?? '') ?? [null, '1', '1']).slice(1).map(Number);
if (!(shardCount >= 1 && shardIndex >= 1 && shardIndex <= shardCount)) throw new Error('ORV_E2E_SHARD is <k>/<n> with 1 <= k <= n');
let scenarioCount = 0;
async function scenario(name, body) {
  const mine = scenarioCount++ % shardCount === shardIndex - 1;
  if (!mine || (only !== '' && !name.includes(only))) return;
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
  // The remembered name arrives with the core's answer, which may come after the form is shown.
  for (let i = 0; i < 50 && (await page.getByLabel('账号').inputValue()) === ''; i += 1) await page.waitForTimeout(100);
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
  await page.locator('.notice-retry', { hasText: '正在重试（2/5）…' }).waitFor();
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
  await page.locator('.answer-stopped', { hasText: '已停止' }).waitFor();
  assert.equal(await page.locator('.msg-answer [role=alert]').count(), 0, 'a stop asked for is no error');
  const [cancel] = await calls(page, 'chat_cancel');
  const [stream] = await calls(page, 'chat_stream');
  assert.equal(cancel.requestId, stream.requestId);
  await page.waitForTimeout(1500);
  assert.doesNotMatch(await page.locator('.msg-answer').textContent(), /不应出现/);
  assert.ok(await page.getByRole('button', { name: '发送' }).isVisible());
  await shot(page, '07-chat-cancelled-dark');
  await page.context().close();
});

await scenario('a failed chat answer: one retry line, one error, and 重试 asks again', async () => {
  const page = await signedInChat('dark');
  await page.getByLabel('消息').fill('这个问题总是失败');
  await page.getByLabel('消息').press('Enter');
  await page.locator('.notice-retry', { hasText: '正在重试（1/3）…' }).waitFor();
  await page.locator('.notice-retry', { hasText: '正在重试（2/3）…' }).waitFor();
  assert.equal(await page.locator('.notice-retry').count(), 1);
  await page.locator('.msg-answer[data-status="error"]').waitFor();
  assert.equal(await page.locator('.notice-retry').count(), 0);
  assert.equal(await page.locator('.msg-answer [role=alert]').count(), 1);
  await shot(page, '05a-chat-failed-dark');
  await page.getByRole('button', { name: '重试' }).click();
  await page.waitForFunction(() => window.__mock.calls.filter((c) => c.name === 'chat_stream').length === 2);
  const [, again] = await calls(page, 'chat_stream');
  assert.deepEqual(again.messages, [{ role: 'user', text: '这个问题总是失败' }], 'the failed turn is not sent as history');
  assert.equal(await page.locator('.msg-user').count(), 1);
  await page.context().close();
});

await scenario('conversations stay: a view switch mid-stream, new, rename, delete, and back after a restart', async () => {
  const page = await signedInChat();
  await page.evaluate(() => (window.__mock.slow = true));
  await page.getByLabel('消息').fill('写一篇长文');
  await page.getByLabel('消息').press('Enter');
  await page.getByText('会一段一段地出现，').waitFor();
  // Away while it streams, and back: the whole answer is there.
  await page.locator('.nav-item', { hasText: '账户' }).click();
  await page.waitForTimeout(1200);
  await page.locator('.nav-item', { hasText: '对话' }).click();
  await page.locator('.msg-answer[data-status="done"]').waitFor();
  assert.match(await page.locator('.msg-answer').textContent(), /这是一个很长的回答，会一段一段地出现，直到你点击停止。.*这一段也不应出现。/);
  await shot(page, '07a-chat-after-view-switch');

  await page.evaluate(() => (window.__mock.slow = false));
  await page.getByRole('button', { name: '新对话' }).click();
  assert.equal(await page.locator('.msg').count(), 0);
  await page.getByLabel('消息').fill('第二个问题');
  await page.getByLabel('消息').press('Enter');
  await page.locator('.msg-answer[data-status="done"]').waitFor();
  const items = page.locator('.conversation-item');
  assert.deepEqual(await items.locator('.conversation-title').allTextContents(), ['第二个问题', '写一篇长文']);
  const second = (await calls(page, 'chat_stream'))[1];
  assert.deepEqual(second.messages, [{ role: 'user', text: '第二个问题' }], 'a new conversation sends none of the old one');

  await items.nth(1).hover();
  await page.getByRole('button', { name: '重命名 写一篇长文' }).click();
  await page.getByLabel('对话名称').fill('长文草稿');
  await page.getByLabel('对话名称').press('Enter');
  await items.nth(0).hover();
  await page.getByRole('button', { name: '删除 第二个问题' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '删除' }).click();
  await page.locator('.chat-header h1', { hasText: '长文草稿' }).waitFor();
  assert.deepEqual(await items.locator('.conversation-title').allTextContents(), ['长文草稿']);
  await shot(page, '07b-chat-conversations');
  // An unsent draft stays with its conversation through a view switch.
  await page.getByLabel('消息').fill('还没发出的草稿');
  await page.locator('.nav-item', { hasText: '账户' }).click();
  await page.getByTestId('profile-name').waitFor();
  await page.locator('.nav-item', { hasText: '对话' }).click();
  assert.equal(await page.getByLabel('消息').inputValue(), '还没发出的草稿');

  await page.waitForFunction(() => {
    const kept = JSON.parse(window.__mock.durable.values['orvendale-local-conversations-v1'] ?? 'null');
    return kept?.conversations?.length === 1 && kept.conversations[0].title === '长文草稿';
  });
  const durable = await page.evaluate(() => window.__mock.durable);
  await page.context().close();

  const again = await openPage({ loggedIn: true, durable }, 'dark');
  await again.locator('.chat-header h1', { hasText: '长文草稿' }).waitFor();
  assert.match(await again.locator('.msg-answer').textContent(), /会一段一段地出现/);
  await shot(again, '07c-chat-after-restart-dark');
  await again.context().close();
});

await scenario('reading while an answer streams: scrolling up stops following, 回到底部 returns; a link ends before 。', async () => {
  const page = await signedInChat();
  await page.getByLabel('消息').fill('写一篇很长的文章');
  await page.getByLabel('消息').press('Enter');
  await page.getByText('第 12 段').waitFor();
  const scroller = page.locator('.chat-scroll');
  const gap = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  assert.ok((await gap()) < 48, 'it follows the end at first');
  assert.equal(await page.getByRole('button', { name: '回到底部' }).count(), 0);
  await scroller.hover();
  await page.mouse.wheel(0, -400);
  await page.getByRole('button', { name: '回到底部' }).waitFor();
  const top = await scroller.evaluate((el) => el.scrollTop);
  await page.getByText('第 30 段').waitFor();
  assert.equal(await scroller.evaluate((el) => el.scrollTop), top, 'the reader stays where they scrolled');
  assert.ok((await gap()) > 200);
  await shot(page, '07d-chat-reading-while-streaming');
  await page.getByRole('button', { name: '回到底部' }).click();
  await page.getByText('第 45 段').waitFor();
  assert.ok((await gap()) < 48, 'following again');
  assert.equal(await page.getByRole('button', { name: '回到底部' }).count(), 0);
  await page.locator('.msg-answer[data-status="done"]').waitFor();
  assert.ok((await gap()) < 48);
  const link = page.locator('.msg-answer a').first();
  assert.equal(await link.getAttribute('href'), 'https://example.com/docs');
  assert.equal(await link.textContent(), 'https://example.com/docs');
  await page.context().close();
});

await scenario('everyday affordances: focus, copy, Escape, local ledger times, an avatar that fails', async () => {
  const page = await openPage({ avatarUrl: '/missing-avatar.png' });
  await page.getByRole('button', { name: '去登录' }).click();
  await page.getByLabel('账号').waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('name') ?? document.activeElement?.getAttribute('aria-label'));
  assert.equal(await focused(), 'username', 'the login form takes the focus');
  for (let i = 0; i < 50 && (await page.getByLabel('账号').inputValue()) === ''; i += 1) await page.waitForTimeout(100);
  await page.getByLabel('账号').fill('');
  await page.getByRole('button', { name: '登录', exact: true }).click();
  assert.equal(await page.getByTestId('login-error').textContent(), '请输入账号');
  assert.equal(await focused(), 'username');
  await page.getByLabel('账号').fill('demo');
  await page.getByRole('button', { name: '登录', exact: true }).click();
  assert.equal(await page.getByTestId('login-error').textContent(), '请输入密码');
  assert.equal(await focused(), 'password', 'the first field that needs something');
  await page.getByLabel('密码', { exact: true }).fill('orvendale-demo');
  await page.getByRole('button', { name: '登录', exact: true }).click();
  await page.getByTestId('profile-name').waitFor();
  // The picture does not load: the initial stands in, on the account and in the sidebar.
  await page.locator('.profile-card .avatar-letter', { hasText: '演' }).waitFor();
  await page.locator('.account-chip .avatar-letter', { hasText: '演' }).waitFor();
  const times = page.locator('.ledger-time');
  await times.first().waitFor();
  for (const text of await times.allTextContents()) assert.match(text, /^\d{1,2}月\d{1,2}日 \d{2}:\d{2}$/, text);
  assert.equal(await times.nth(0).getAttribute('title'), '2026-12-16T21:40:03+08:00');
  await shot(page, '03a-account-avatar-fallback');

  await page.locator('.nav-item', { hasText: '对话' }).click();
  await page.getByLabel('消息').waitFor();
  assert.equal(await focused(), '消息', 'the composer takes the focus');
  await page.getByLabel('消息').fill('写一段脚本');
  await page.getByLabel('消息').press('Enter');
  await page.locator('.msg-answer[data-status="done"]').waitFor();
  await page.locator('.msg-answer [data-code-action="copy"]').click();
  await page.getByTestId('code-outcome').filter({ hasText: '已复制代码' }).waitFor();
  await page.getByRole('button', { name: '复制回答' }).click();
  await page.getByRole('button', { name: '复制回答' }).filter({ hasText: '已复制' }).waitFor();
  await shot(page, '06a-chat-copied');

  // Escape stops a streaming answer…
  await page.evaluate(() => (window.__mock.slow = true));
  await page.getByLabel('消息').fill('写一篇长文');
  await page.getByLabel('消息').press('Enter');
  await page.getByText('会一段一段地出现，').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('.answer-stopped', { hasText: '已停止' }).waitFor();
  assert.equal((await calls(page, 'chat_cancel')).length, 1);
  // …and closes a dialog, which is all it does then.
  const item = page.locator('.conversation-item').first();
  await item.hover();
  await item.getByRole('button', { name: /^删除/ }).click();
  await page.getByRole('alertdialog').waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('alertdialog').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.conversation-item').count(), 1, 'nothing was deleted');
  await page.context().close();
});

await scenario('usage: each answer is reported and the account moves; the models come from the catalogue', async () => {
  const catalogModels = [
    { modelId: 'gpt-5.2', displayName: 'GPT-5.2', apiStyle: 'responses', isDefault: false, supportsWebSearch: true, enabled: true },
    { modelId: 'qwen-max', displayName: '通义千问 Max', apiStyle: 'responses', isDefault: true, supportsWebSearch: false, enabled: true },
    { modelId: 'retired-1', displayName: '已下线模型', apiStyle: 'responses', isDefault: false, enabled: false },
  ];
  const page = await openPage({ loggedIn: true, catalogModels });
  await page.getByLabel('消息').waitFor();
  // The sidebar's balance is read at the start (the status carries none) and again once usage reached the service.
  await page.getByTestId('account-chip').getByText('1,000 积分').waitFor();
  const select = page.getByLabel('模型');
  await page.waitForFunction(() => document.querySelector('select[aria-label="模型"]')?.value === 'qwen-max');
  assert.deepEqual(await select.locator('option').allTextContents(), ['GPT-5.2', '通义千问 Max']);
  assert.deepEqual(await calls(page, 'models_catalog_fetch'), [{ ifNoneMatch: null }]);
  assert.ok(await page.getByRole('button', { name: '联网搜索' }).isDisabled(), 'the default model cannot search');
  await select.selectOption('gpt-5.2');
  await page.getByLabel('消息').fill('你好');
  await page.getByLabel('消息').press('Enter');
  await page.locator('.msg-answer[data-status="done"]').waitFor();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'billing_sync'));
  const [sync] = await calls(page, 'billing_sync');
  const [stream] = await calls(page, 'chat_stream');
  assert.equal(sync.deviceId, await page.evaluate(() => localStorage.getItem('orv.deviceUuid')));
  assert.equal(sync.records.length, 1);
  assert.deepEqual({ ...sync.records[0], createdAt: undefined }, {
    id: stream.requestId, source: 'chat', model: 'gpt-5.2', inputTokens: 812, outputTokens: 96, points: 1.975, createdAt: undefined,
  });
  await page.getByTestId('account-chip').getByText(/^998\.0\d 积分$/).waitFor();
  // The account reads the moved usage and balance.
  await page.locator('.nav-item', { hasText: '账户' }).click();
  await page.locator('.card', { hasText: '近 30 天用量' }).getByText('39', { exact: true }).waitFor();
  await page.getByTestId('points').filter({ hasText: /^998\.0\d$/ }).waitFor();
  await shot(page, '03b-account-after-usage');
  // A task's answer is reported too, by its own id.
  await page.getByRole('button', { name: '任务', exact: true }).click();
  await page.getByRole('heading', { name: '新建任务' }).waitFor();
  assert.deepEqual(await page.getByLabel('模型').locator('option').allTextContents(), ['GPT-5.2', '通义千问 Max']);
  await startTask(page, '读一下 notes.txt');
  await page.waitForFunction(() => window.__mock.calls.filter((c) => c.name === 'billing_sync').length >= 2);
  const taskSync = (await calls(page, 'billing_sync'))[1];
  const [create] = await calls(page, 'pi_task_create');
  assert.equal(create.model, 'qwen-max');
  assert.deepEqual(create.availableModels.map((m) => m.id), ['gpt-5.2', 'qwen-max']);
  assert.match(taskSync.records[0].id, new RegExp(`^${create.taskId}:`));
  assert.equal(taskSync.records[0].source, 'task');
  await page.context().close();

  // The next start asks with the kept tag and keeps the list on 304.
  const again = await openPage({ loggedIn: true, catalogModels }, 'light', async (p) => {
    await p.addInitScript(() => localStorage.setItem('orv.modelsCatalog', JSON.stringify({ etag: '"dev-1"', body: { models: [{ id: 'kept-model', name: '上次的模型', api: 'openai-responses', isDefault: true }] } })));
  });
  await again.getByLabel('消息').waitFor();
  await again.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'models_catalog_fetch'));
  assert.deepEqual(await calls(again, 'models_catalog_fetch'), [{ ifNoneMatch: '"dev-1"' }]);
  assert.deepEqual(await again.getByLabel('模型').locator('option').allTextContents(), ['上次的模型']);
  await again.context().close();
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
  // The list is kept in the core's durable snapshot, a JSON text under its key.
  await page.waitForFunction(() => JSON.parse(window.__mock.durable.values['orvendale-workspaces'] ?? '[]').length === 3);
  const durable = await page.evaluate(() => window.__mock.durable);
  assert.deepEqual(JSON.parse(durable.values['orvendale-workspaces']), ['/home/demo/projects/orvendale-site', '/home/demo/文档/季度报告', '/home/demo/新项目']);
  assert.ok(durable.revision >= Date.now() - 60_000, 'the revision is the clock');
  await page.locator('.workspace', { hasText: '季度报告' }).getByRole('button', { name: '打开' }).click();
  // Opening one makes it the active workspace, kept in the durable snapshot, and browses its project.
  await page.waitForFunction(() => window.__mock.durable.values['orvendale-workspace'] === JSON.stringify('/home/demo/文档/季度报告'));
  await page.getByTestId('project').getByRole('heading', { name: '季度报告' }).waitFor();
  assert.equal(await page.locator('.nav-item[aria-current=page]').textContent(), '项目');
  await page.context().close();
});

await scenario('the workspace list and the active one come back from the durable snapshot', async () => {
  const page = await openPage({ durable: { version: 1, revision: 7, values: {
    'orvendale-workspaces': JSON.stringify(['/home/demo/上次的项目']), 'orvendale-workspace': JSON.stringify('/home/demo/上次的项目'),
  } } });
  await page.getByRole('button', { name: '工作区' }).click();
  await page.locator('.workspace', { hasText: '上次的项目' }).getByRole('button', { name: '当前工作区' }).waitFor();
  assert.equal(await page.locator('.workspace').count(), 3);
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'durable_workspace_state_save'));
  assert.equal((await calls(page, 'durable_workspace_state_load')).length, 1);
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

// ---- Agent tasks --------------------------------------------------------------------------------------

async function tasksPage(options = {}, colorScheme = 'light', { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN', colorScheme });
  await context.addInitScript(`window.__mockOptions = ${JSON.stringify({ loggedIn: true, ...options })};\n${mockScript}`);
  const page = await context.newPage();
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`${message.text().slice(0, 80)}`);
  });
  if (clock) await page.clock.install();
  await page.goto(`${origin}/index.html`);
  await page.getByRole('button', { name: '任务', exact: true }).click();
  await page.getByRole('heading', { name: '新建任务' }).waitFor();
  return page;
}

async function startTask(page, message, { folder = null, custom = null, model = null, effort = null } = {}) {
  if (folder !== null) await page.getByLabel('项目文件夹').selectOption(folder);
  if (custom !== null) {
    await page.getByLabel('项目文件夹').selectOption('__custom');
    await page.getByLabel('文件夹路径').fill(custom);
  }
  if (model) await page.getByLabel('模型').selectOption(model);
  if (effort) await page.getByRole('radio', { name: effort }).click();
  await page.getByLabel('任务消息').fill(message);
  await page.getByLabel('任务消息').press('Enter');
  await page.locator('.task-panel').waitFor();
}

const phase = (page) => page.locator('.task-header [data-testid="task-phase"]').textContent();

await scenario('a task reads a file in a project folder and shows each step', async () => {
  const page = await tasksPage();
  await shot(page, '10-task-new');
  await startTask(page, '读一下 notes.txt，告诉我里面写了什么', { folder: '/home/demo/projects/orvendale-site', model: 'claude-sonnet-4-5', effort: '高' });
  await page.locator('.task-answer', { hasText: '负责人' }).waitFor();
  await page.getByText('就绪', { exact: true }).first().waitFor();
  const [create] = await calls(page, 'pi_task_create');
  assert.equal(create.cwd, '/home/demo/projects/orvendale-site');
  assert.equal(create.model, 'claude-sonnet-4-5');
  assert.equal(create.effort, 'high');
  assert.deepEqual(create.modelConfig, { id: 'claude-sonnet-4-5', name: 'Claude Sonnet 4.5', api: 'anthropic-messages' });
  assert.match(create.taskId, /^task-[0-9a-f-]{36}$/);
  assert.ok(!('enabledSkillNames' in create), 'no empty skill list is sent');
  const [prompt] = await calls(page, 'pi_task_prompt');
  assert.equal(prompt.taskId, create.taskId);
  assert.equal(prompt.text, '读一下 notes.txt，告诉我里面写了什么');
  assert.equal(prompt.images, null);
  assert.match(prompt.requestId, /^prompt-/);
  // The repeated event was shown once, the tool call with its result, the stderr line folded away.
  assert.equal(await page.getByText('我先读一下这个文件。', { exact: true }).count(), 1);
  const tool = page.locator('.task-tool[data-tool="read"]');
  assert.match(await tool.textContent(), /读取文件notes\.txt完成/);
  assert.equal(await page.getByTestId('task-stderr').locator('summary').textContent(), '运行时日志 · 1 行');
  assert.equal(await page.locator('.task-user[data-delivery="delivered"]').count(), 1);
  await tool.locator('summary').click();
  await page.locator('.task-thinking summary').click();
  await page.locator('.task-tool-output', { hasText: '项目暗号：青松' }).waitFor();
  await shot(page, '11-task-read-file');

  await page.getByRole('button', { name: '在新窗口打开' }).click();
  assert.deepEqual(await calls(page, 'open_task_window'), [{ threadId: create.taskId }]);

  // The same task in a window of its own follows the events from there on.
  const win = await page.context().newPage();
  await win.goto(`${origin}/index.html?thread=${encodeURIComponent(create.taskId)}`);
  await win.locator('.task-panel').waitFor();
  assert.equal(await win.locator('.task-title').textContent(), '读一下 notes.txt，告诉我里面写了什么');
  assert.equal(await win.getByRole('button', { name: '在新窗口打开' }).count(), 0);
  await win.getByLabel('任务消息').fill('再读一遍 notes.txt');
  await win.getByLabel('任务消息').press('Enter');
  await win.locator('.task-answer', { hasText: '负责人' }).nth(1).waitFor();
  await shot(win, '12-task-window');
  await win.close();

  // A second, standalone task with a picture; both tasks are listed.
  await page.getByRole('button', { name: '新建任务' }).click();
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  await page.getByLabel('项目文件夹').selectOption('');
  await page.getByTestId('task-image-input').setInputFiles({ name: 'pixel.png', mimeType: 'image/png', buffer: png });
  await page.locator('.attachment img').waitFor();
  await startTask(page, '看看这张截图里的报错，读 notes.txt 找找线索');
  await page.locator('.task-answer', { hasText: '负责人' }).waitFor();
  const second = (await calls(page, 'pi_task_create'))[1];
  assert.equal(second.cwd, '');
  assert.equal(second.folderEnabled, false);
  const withImage = (await calls(page, 'pi_task_prompt')).at(-1);
  assert.match(withImage.images[0], /^data:image\/png;base64,iVBOR/);
  assert.equal(await page.getByTestId('task-list-item').count(), 2);
  assert.match(await page.locator('.task-meta').textContent(), /独立工作区/);
  await shot(page, '13-task-list');

  await page.getByRole('button', { name: '关闭任务' }).first().click();
  await page.getByRole('heading', { name: '新建任务' }).waitFor();
  assert.equal(await page.getByTestId('task-list-item').count(), 1);
  assert.equal((await calls(page, 'pi_task_close'))[0].taskId, second.taskId);
  await page.context().close();
});

await scenario("a look's picture shows as a thumbnail under its tool call", async () => {
  const page = await tasksPage();
  await startTask(page, '看一下计算器的窗口');
  await page.getByText('窗口里是一个计算器。').waitFor();
  const thumbnail = page.getByTestId('task-tool-image');
  await thumbnail.waitFor();
  assert.equal(await thumbnail.count(), 1);
  assert.ok(await thumbnail.evaluate((img) => img.complete && img.naturalWidth === 24));
  assert.equal(await page.locator('.task-tool[data-tool="look"] .task-tool-name').textContent(), '查看窗口');
  await page.getByText('图片无法显示：图片文件不存在或已被清理').waitFor();
  assert.deepEqual((await calls(page, 'load_pi_blob_image')).map((c) => c.reference).sort(),
                   [`blob:sha256:${'c'.repeat(64)}`, `blob:sha256:${'d'.repeat(64)}`]);
  await shot(page, '14b-task-look-thumbnail');
  await page.context().close();
});

await scenario('the agent asks a question and for approval; answers go back as tool results', async () => {
  const page = await tasksPage({}, 'dark');
  await startTask(page, '问我缓存放在哪里，再帮我清理旧缓存');
  const request = page.getByTestId('task-request');
  await request.getByText('缓存放在内存里还是磁盘上？').waitFor();
  assert.equal(await phase(page), '等你回复');
  await shot(page, '14-task-question-dark');
  await request.getByRole('button', { name: '磁盘' }).click();
  await page.getByText('需要你的批准').waitFor();
  await page.getByText('rm -rf build/cache').first().waitFor();
  await shot(page, '15-task-approval-dark');
  await page.getByRole('button', { name: '批准' }).click();
  await page.getByText('旧缓存已清理，新的缓存会放在磁盘上。').waitFor();
  const results = await calls(page, 'pi_task_tool_result');
  const taskId = (await calls(page, 'pi_task_create'))[0].taskId;
  assert.deepEqual(results, [
    { taskId, toolCallId: 'call-ask-1', result: '磁盘' },
    { taskId, toolCallId: 'call-approve-1', result: { approved: true } },
  ]);
  assert.equal(await page.getByText('你的回答：磁盘').count(), 1);
  await page.locator('.task-header [data-testid="task-phase"]', { hasText: '就绪' }).waitFor();
  await page.context().close();
});

await scenario('a model retry is shown and a running task can be stopped', async () => {
  const page = await tasksPage();
  await startTask(page, '写一份重试策略的长计划');
  await page.locator('.task-notice-retry', { hasText: '正在重试（1/2）…' }).waitFor();
  await page.getByText('直到你停止它。').waitFor();
  assert.equal(await page.locator('.task-notice-retry').count(), 0, 'a mended retry leaves no line');
  assert.equal(await phase(page), '工作中');
  await shot(page, '16-task-working');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '任务消息', 'the composer has the focus');
  // Escape stops it, as the 停止 button does.
  await page.keyboard.press('Escape');
  await page.locator('.task-answer .answer-stopped', { hasText: '已停止' }).waitFor();
  const taskId = (await calls(page, 'pi_task_create'))[0].taskId;
  assert.deepEqual(await calls(page, 'pi_task_abort'), [{ taskId }]);
  // The badge follows the runtime's end of the turn, which may come a moment after the stop shows.
  await page.locator('.task-header [data-testid="task-phase"]', { hasText: '就绪' }).waitFor();
  assert.equal(await page.locator('.task-timeline [role=alert]').count(), 0, 'a stop asked for is no error');
  assert.equal(await page.getByText('Request was aborted').count(), 0);
  await page.waitForTimeout(800);
  assert.equal(await page.getByText('这一段不应出现。').count(), 0);
  await shot(page, '16a-task-stopped');
  await page.context().close();
});

await scenario('a run of failed retries: one updating line, one error, 重试, and no 就绪', async () => {
  const page = await tasksPage({}, 'dark');
  await startTask(page, '这个请求总是失败');
  await page.locator('.task-notice-retry', { hasText: '正在重试（2/2）…' }).waitFor();
  assert.equal(await page.locator('.task-notice-retry').count(), 1);
  await page.locator('.task-header [data-testid="task-phase"]', { hasText: '回答失败' }).waitFor();
  assert.equal(await page.locator('.task-timeline [role=alert]').count(), 1, 'one error for the whole run');
  assert.match(await page.locator('.task-timeline [role=alert]').textContent(), /503 Service Unavailable/);
  assert.equal(await page.locator('.task-notice-retry').count(), 0);
  await shot(page, '16b-task-retries-failed-dark');
  await page.getByRole('button', { name: '重试' }).click();
  await page.waitForFunction(() => window.__mock.calls.filter((c) => c.name === 'pi_task_prompt').length === 2);
  const prompts = await calls(page, 'pi_task_prompt');
  assert.equal(prompts[1].text, '这个请求总是失败');
  await page.context().close();
});

await scenario('protocol errors, the watchdog and a runtime exit end the task', async () => {
  const page = await tasksPage();
  const cases = [
    ['按协议分析一下', '运行时输出异常，任务已结束', 'Pi Runtime sequence 非递增：7 <= 7', '出错', '17-task-protocol-error'],
    ['跑测试，可能会卡住', '任务长时间没有进展，已被终止', 'Pi Worker 超过阶段期限无可信进展，已终止', '出错', '18-task-watchdog'],
    ['处理一个大文件直到退出', '运行时已退出', 'Pi Runtime 输出通道已关闭', '已退出', '19-task-exit'],
  ];
  for (const [message, title, detail, badge, name] of cases) {
    await page.getByRole('button', { name: '新建任务' }).click();
    await startTask(page, message);
    await page.getByText(title, { exact: true }).waitFor();
    await page.getByText(detail).first().waitFor();
    assert.equal(await phase(page), badge);
    await page.getByTestId('task-ended').waitFor();
    assert.equal(await page.getByLabel('任务消息').count(), 0, 'an ended task takes no more messages');
    await shot(page, name);
  }
  await page.getByTestId('task-stderr').locator('summary').click();
  await page.getByText('JavaScript heap out of memory').waitFor();
  await page.context().close();
});

await scenario('a prompt without a reply is unconfirmed after 25 s and not sent again', async () => {
  const page = await tasksPage({}, 'light', { clock: true });
  await startTask(page, '沉默地读一下 notes.txt');
  await page.getByText('发送中…').waitFor();
  await checkHeldAt(page, await calledAt(page, 'pi_task_prompt'), 24_000, () => page.getByText('发送中…').waitFor());
  await page.clock.fastForward(1_500);
  await page.getByText(/未确认送达/).waitFor();
  await shot(page, '20-task-unconfirmed');
  await page.clock.fastForward(60_000);
  assert.equal((await calls(page, 'pi_task_prompt')).length, 1);
  await page.context().close();
});

await scenario('a task that cannot start shows the core\'s reason', async () => {
  const page = await tasksPage();
  // The folder passed the check, and was gone when the core made the task's workspace.
  await page.evaluate(() => (window.__mock.createError = '项目目录不可用'));
  await startTask(page, '读一下 notes.txt', { folder: '/home/demo/projects/orvendale-site' });
  await page.getByText('任务启动失败').waitFor();
  await page.getByText('项目目录不可用').first().waitFor();
  assert.equal((await calls(page, 'pi_task_prompt')).length, 0);
  assert.equal(await phase(page), '出错');
  await shot(page, '21-task-create-failed');
  await page.context().close();
});

// ---- Task history and the goal --------------------------------------------------------------------

await scenario('task history: list, filter, rename, delete, continue', async () => {
  const page = await openPage({ loggedIn: true });
  await page.getByRole('button', { name: '历史任务' }).click();
  await page.getByTestId('history-row').first().waitFor();
  assert.equal((await calls(page, 'pi_session_list')).length, 1, 'listed once when the page opens');
  const rows = page.getByTestId('history-row');
  assert.equal(await rows.count(), 4);
  assert.deepEqual(await page.locator('.history-name').allTextContents(), ['发布说明', '把季度报告里的表格换成图表', '迁移旧项目的构建脚本', '未命名任务']);
  // The exact grouping is checked against a fixed clock in the unit tests; here the wall clock decides.
  assert.ok(['今天', '昨天'].includes((await page.locator('.history-day').first().textContent())));
  assert.match(await rows.nth(1).locator('.history-meta').textContent(), /^季度报告 · \d+ 小时前$/);
  await shot(page, '30-history');

  await page.getByLabel('筛选历史任务').fill('季度');
  assert.equal(await rows.count(), 1);
  await page.getByLabel('筛选历史任务').fill('');

  // Rename: a name the core would refuse is not sent; a good one is, and the next listing shows it.
  await rows.nth(1).getByRole('button', { name: '重命名' }).click();
  await page.getByLabel('任务名称').fill('名'.repeat(201));
  await page.getByRole('button', { name: '保存' }).click();
  await page.getByRole('alert').filter({ hasText: '任务名称无效，长度不能超过 200 个字符' }).waitFor();
  assert.equal((await calls(page, 'pi_session_rename')).length, 0);
  await page.getByLabel('任务名称').fill('  季度图表  ');
  await page.getByLabel('任务名称').press('Enter');
  await page.locator('.history-name', { hasText: '季度图表' }).waitFor();
  assert.deepEqual(await calls(page, 'pi_session_rename'), [{ sessionId: 'task-report', name: '季度图表' }]);
  assert.equal((await calls(page, 'pi_session_list')).length, 2);

  // Delete asks first and says what goes.
  await rows.nth(3).getByRole('button', { name: '删除' }).click();
  const dialog = page.getByRole('alertdialog');
  assert.match(await dialog.textContent(), /会话文件、附件和任务生成的图片都会被删除/);
  await shot(page, '31-history-delete-confirm');
  await dialog.getByRole('button', { name: '取消' }).click();
  assert.equal((await calls(page, 'pi_session_delete')).length, 0);
  await rows.nth(3).getByRole('button', { name: '删除' }).click();
  await dialog.getByRole('button', { name: '删除' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 3);
  assert.deepEqual(await calls(page, 'pi_session_delete'), [{ sessionId: 'sess-blank' }]);
  // The listing that follows the deletion has come back.
  await page.waitForFunction(() => window.__mock.calls.filter((c) => c.name === 'pi_session_list').length === 3);
  await page.locator('.history-actions button:disabled').first().waitFor({ state: 'detached' });

  // A session another window deleted meanwhile: the false reply refreshes quietly.
  await page.evaluate(() => (window.__mock.sessions = window.__mock.sessions.filter((s) => s.id !== 'task-legacy')));
  await rows.nth(2).getByRole('button', { name: '删除' }).click();
  await dialog.getByRole('button', { name: '删除' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 2);
  assert.equal(await page.getByRole('alert').count(), 0);

  // Continue: the session file and the project folder, which still exists.
  await rows.nth(0).getByRole('button', { name: '继续' }).click();
  await page.locator('.task-panel').waitFor();
  const [create] = await calls(page, 'pi_task_create');
  assert.equal(create.taskId, 'task-release');
  assert.equal(create.sessionPath, '/home/demo/.orvendale/omp-home/sessions/--home-demo-projects-orvendale-site--/2026-12-17T10-00-00-000Z_sess-release.jsonl');
  assert.equal(create.cwd, '/home/demo/projects/orvendale-site');
  assert.equal(await page.locator('.task-title').textContent(), '发布说明');
  await page.getByText('就绪', { exact: true }).first().waitFor();
  await shot(page, '32-history-continued');

  // The same thread again: the running task opens, no second one starts.
  await page.getByRole('button', { name: '历史任务' }).click();
  await rows.nth(0).getByRole('button', { name: '继续' }).click();
  await page.locator('.task-panel').waitFor();
  assert.equal((await calls(page, 'pi_task_create')).length, 1);
  assert.equal(await page.getByTestId('task-list-item').count(), 1);
  await page.context().close();
});

await scenario('continuing a task whose folder is gone, and a refused session path', async () => {
  const sessionsDir = '/home/demo/.orvendale/omp-home/sessions';
  const page = await openPage({ loggedIn: true, sessions: [
    { id: 'task-gone', sessionId: 's-gone', name: '旧项目', preview: '迁移构建脚本', cwd: '/home/demo/旧项目', updatedAt: Math.floor(Date.now() / 1000) - 60, path: `${sessionsDir}/a/s-gone.jsonl` },
    { id: 'task-moved', sessionId: 's-moved', name: '已搬走', preview: '已搬走', cwd: '', updatedAt: Math.floor(Date.now() / 1000) - 120, path: '/tmp/elsewhere/s-moved.jsonl' },
  ] });
  await page.getByRole('button', { name: '历史任务' }).click();
  await page.getByTestId('history-row').first().getByRole('button', { name: '继续' }).click();
  await page.locator('.task-panel').waitFor();
  const [create] = await calls(page, 'pi_task_create');
  assert.equal(create.cwd, '', 'a project folder that is gone is left out');
  assert.equal(create.folderEnabled, false);
  await page.getByRole('button', { name: '历史任务' }).click();
  await page.getByTestId('history-row').nth(1).waitFor();
  // The session file goes after the page has listed it.
  await page.evaluate(() => window.__mock.sessions.pop());
  await page.getByTestId('history-row').nth(1).getByRole('button', { name: '继续' }).click();
  await page.getByText('Pi 会话文件不存在').first().waitFor();
  await shot(page, '33-history-refused-path');
  await page.context().close();
});

await scenario('the goal: set, tick two checkpoints, pause, complete, clear', async () => {
  const page = await openPage({ loggedIn: true });
  await page.getByRole('button', { name: '目标', exact: true }).click();
  await page.getByTestId('goal-empty').getByText('尚未创建目标').waitFor();
  await page.getByText('点击“新建目标”开始长期任务。').waitFor();
  await shot(page, '40-goal-empty');
  await page.getByRole('button', { name: '新建目标' }).click();
  await page.getByRole('button', { name: '设定目标' }).click();
  await page.getByRole('alert').filter({ hasText: '目标和成功条件不能为空' }).waitFor();
  await page.getByLabel('目标', { exact: true }).fill('把界面测试迁到 vitest');
  await page.getByLabel('成功条件').fill('npm test 全部通过');
  await page.getByLabel('上下文（可选）').fill('ui/tests 下的旧测试');
  await page.getByRole('button', { name: '设定目标' }).click();
  await page.getByTestId('goal-status').filter({ hasText: '进行中' }).waitFor();
  assert.deepEqual((await calls(page, 'goal_set')).at(-1), { input: { objective: '把界面测试迁到 vitest', successCriteria: 'npm test 全部通过', context: 'ui/tests 下的旧测试' } });

  const boxes = page.locator('.goal-checkpoint input[type="checkbox"]');
  await boxes.nth(0).click();
  await page.locator('.goal-checkpoint.current', { hasText: '制定可验证计划' }).waitFor();
  await boxes.nth(1).click();
  await page.locator('.goal-checkpoint.current', { hasText: '持续执行与修正' }).waitFor();
  assert.deepEqual(await calls(page, 'goal_toggle_checkpoint'), [{ index: 0 }, { index: 1 }]);
  await shot(page, '41-goal-running');

  await page.getByRole('button', { name: '暂停' }).click();
  await page.getByTestId('goal-status').filter({ hasText: '已暂停' }).waitFor();
  await page.getByRole('button', { name: '继续' }).waitFor();
  await page.getByRole('button', { name: '完成' }).click();
  await page.getByTestId('goal-status').filter({ hasText: '已完成' }).waitFor();
  assert.equal(await page.locator('.goal-checkpoint input:checked').count(), 4);
  await shot(page, '42-goal-completed');

  // Another window changed the goal: this one reads it again when it gains focus.
  await page.evaluate(() => (window.__mock.goal = { ...window.__mock.goal, objective: '另一个窗口改过的目标' }));
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.getByText('另一个窗口改过的目标').waitFor();

  await page.getByRole('button', { name: '清除目标' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '取消' }).click();
  assert.equal((await calls(page, 'goal_clear')).length, 0);
  await page.getByRole('button', { name: '清除目标' }).click();
  await page.getByRole('alertdialog').getByRole('button', { name: '清除' }).click();
  await page.getByTestId('goal-empty').getByText('尚未创建目标').waitFor();
  assert.equal((await calls(page, 'goal_clear')).length, 1);
  assert.deepEqual(await calls(page, 'goal_pause'), [{}]);
  assert.deepEqual(await calls(page, 'goal_complete'), [{}]);
  await page.context().close();
});

// ---- The project of a workspace ----------------------------------------------------------------------

await scenario('a project: browse, preview, a refused binary file, attach to the chat, the branch chip and changes', async () => {
  const page = await openPage({ loggedIn: true });
  await page.locator('.side-link', { hasText: 'orvendale-site' }).click();
  await page.getByTestId('project').waitFor();
  await page.getByTestId('git-chip').filter({ hasText: 'main' }).filter({ hasText: '2' }).waitFor();
  // Folders start collapsed.
  assert.equal(await page.locator('.file-row', { hasText: 'main.cpp' }).count(), 0);
  await page.locator('.file-row.folder', { hasText: 'src' }).click();
  await page.locator('.file-row', { hasText: 'main.cpp' }).click();
  await page.getByTestId('file-preview').filter({ hasText: 'std::puts("你好");' }).waitFor();
  await page.getByLabel('筛选文件').fill('logo');
  await page.locator('.file-row', { hasText: 'assets/logo.png' }).click();
  await page.getByRole('alert').filter({ hasText: '暂不支持引用二进制文件' }).waitFor();
  assert.ok(await page.getByRole('button', { name: '引用到对话' }).isDisabled());
  await shot(page, '50-project-binary-refused');
  await page.getByLabel('筛选文件').fill('notes');
  await page.locator('.file-row', { hasText: 'notes.txt' }).click();
  await page.getByTestId('file-preview').filter({ hasText: '项目暗号：青松' }).waitFor();
  await shot(page, '51-project-preview');
  await page.getByRole('button', { name: '引用到对话' }).click();
  const draft = await page.getByLabel('消息').inputValue();
  assert.match(draft, /^引用文件 notes\.txt：\n```\n项目暗号：青松\n构建命令：cmake --preset dev\n负责人：林晓\n```\n/);
  assert.deepEqual((await calls(page, 'workspace_read_file')).at(-1), { workspace: '/home/demo/projects/orvendale-site', path: 'notes.txt' });

  // The changes behind the chip, by file.
  await page.locator('.side-link', { hasText: 'orvendale-site' }).click();
  await page.getByTestId('git-chip').click();
  await page.getByTestId('changes').waitFor();
  assert.equal(await page.getByTestId('diff-file').count(), 2);
  assert.equal(await page.locator('.diff-add').first().textContent(), '+  std::puts("你好");\n');
  assert.equal(await page.locator('.diff-remove').count(), 1);
  // Code lines are coloured by the file's language; a text file's lines stay plain.
  assert.equal(await page.locator('.diff-add[data-language="cpp"] .hljs-string').count(), 1);
  assert.equal(await page.getByTestId('diff-file').nth(1).locator('[class*="hljs-"]').count(), 0);
  await shot(page, '52-project-changes');

  // Outside a repository there is no chip and no error.
  await page.locator('.side-link', { hasText: '季度报告' }).click();
  await page.locator('.project-title h1', { hasText: '季度报告' }).waitFor();
  await page.waitForFunction(() => window.__mock.calls.filter((c) => c.name === 'git_summary').some((c) => c.args.workspace.endsWith('季度报告')));
  await page.waitForTimeout(200);
  assert.equal(await page.getByTestId('git-chip').count(), 0);
  assert.equal(await page.getByRole('alert').count(), 0);
  await page.context().close();
});

await scenario('a new task in a git worktree of its project', async () => {
  const page = await tasksPage();
  await page.getByLabel('项目文件夹').selectOption('/home/demo/文档/季度报告');
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'git_summary' && c.args.workspace.endsWith('季度报告')));
  await page.waitForTimeout(200);
  assert.equal(await page.getByLabel('在独立工作树中运行').count(), 0, 'not offered outside a repository');
  await page.getByLabel('项目文件夹').selectOption('/home/demo/projects/orvendale-site');
  await page.getByLabel('在独立工作树中运行').check();
  await shot(page, '53-task-worktree-choice');
  await startTask(page, '读一下 notes.txt，告诉我里面写了什么');
  await page.getByTestId('task-worktree').waitFor();
  const order = await page.evaluate(() => window.__mock.log.filter((l) => /create_git_worktree|pi_task_create/.test(l)));
  assert.deepEqual(order, ['invoke create_git_worktree', 'invoke pi_task_create']);
  const [worktree] = await calls(page, 'create_git_worktree');
  const [create] = await calls(page, 'pi_task_create');
  assert.deepEqual(worktree, { workspace: '/home/demo/projects/orvendale-site', threadId: create.taskId });
  assert.match(create.cwd, /^\/home\/demo\/projects\/\.quorl-worktrees\/orvendale-site-task[0-9a-f]{4}-\d+$/);
  assert.match(await page.getByTestId('task-worktree').textContent(), /工作树 \/home\/demo\/projects\/\.quorl-worktrees\//);
  await page.locator('.task-answer', { hasText: '负责人' }).waitFor();
  await shot(page, '54-task-in-worktree');
  await page.context().close();
});

await scenario('the task header fits from 1024 px up: the title shows, nothing overlaps, the worktree path ellipsises', async () => {
  for (const theme of ['light', 'dark']) {
    const page = await tasksPage({}, theme);
    await page.getByLabel('项目文件夹').selectOption('/home/demo/projects/orvendale-site');
    await page.getByLabel('在独立工作树中运行').check();
    // A long title, and a task that keeps working (the 停止 button shows) until it is stopped.
    await startTask(page, '写一份重试策略的长计划，覆盖网络、模型服务和本地工具三类失败，并给出每一类的退避参数');
    await page.getByText('直到你停止它。').waitFor();
    for (const [width, height] of [[1024, 700], [1180, 720], [1440, 900]]) {
      await page.setViewportSize({ width, height });
      await page.waitForTimeout(100);
      const layout = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const header = document.querySelector('.task-header');
        const title = document.querySelector('.task-title');
        const badge = document.querySelector('.task-header [data-testid="task-phase"]');
        const text = document.querySelector('.task-header-text');
        const actions = [...document.querySelectorAll('.task-header-actions .button')].map(box);
        const meta = [...document.querySelectorAll('.task-meta-item')].map(box).filter((b) => b.width > 0);
        const overlap = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
        const boxes = [box(title), box(badge), ...actions];
        const clashes = [];
        for (let i = 0; i < boxes.length; i += 1) for (let j = i + 1; j < boxes.length; j += 1) if (overlap(boxes[i], boxes[j])) clashes.push([i, j]);
        const textBox = box(text);
        return {
          titleWidth: box(title).width,
          titleHover: title.getAttribute('title'),
          clashes,
          metaInside: meta.every((b) => b.left >= textBox.left - 0.5 && Math.min(b.right, textBox.right) <= box(header).right),
          metaRight: Math.max(...meta.map((b) => Math.min(b.right, textBox.right))),
          actionsLeft: Math.min(...actions.map((b) => b.left)),
          actionsInside: actions.every((b) => b.right <= box(header).right + 0.5),
          stop: [...document.querySelectorAll('.task-header-actions .button')].some((b) => b.textContent.includes('停止')),
          metaShown: [...document.querySelectorAll('.task-meta-item')].map((el) => Math.min(el.getBoundingClientRect().right, textBox.right) - el.getBoundingClientRect().left >= 30),
          startWhole: (() => { const el = document.querySelector('[data-testid="task-started"]'); return el.scrollWidth <= el.clientWidth + 1 && box(el).right <= textBox.right + 0.5; })(),
        };
      });
      const where = `${width}×${height} ${theme}: ${JSON.stringify(layout)}`;
      assert.ok(layout.titleWidth >= 60, where);
      assert.match(layout.titleHover, /^写一份重试策略的长计划/, where);
      assert.deepEqual(layout.clashes, [], where);
      assert.ok(layout.metaInside && layout.metaRight <= layout.actionsLeft, where);
      assert.ok(layout.actionsInside && layout.stop, where);
      assert.ok(layout.metaShown.every(Boolean) && layout.startWhole, where);
      await shot(page, `16b-task-header-${width}x${height}-${theme}`);
    }
    await page.context().close();
  }
});

await designScenarios({ scenario, openPage, calls, calledAt, checkHeldAt, shot });
const mediaCalls = (page) => page.evaluate(() => window.__mock.calls.filter((c) => /video_source|transcri|dialog/.test(c.name)).map((c) => ({ name: c.name, args: c.args })));
const playFor = (page, seconds) => page.evaluate(async (wanted) => {
  const video = document.querySelector('[data-testid="video-player"]');
  video.muted = true;
  await video.play();
  const deadline = Date.now() + 15000;
  while (video.currentTime < wanted && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  return { time: video.currentTime, duration: video.duration, error: video.error && video.error.code };
}, seconds);

await scenario('a local video: open, play, transcribe with a cancel, copy and insert; released on close, switch and leaving', async () => {
  const page = await openPage({
    loggedIn: true,
    dialogAnswers: ['/home/demo/文档/笔记.txt', '/home/demo/视频/产品演示.webm', '/home/demo/视频/产品演示.webm', '/home/demo/视频/会议记录.mp4'],
  });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.getByRole('button', { name: '本地视频' }).click();
  await shot(page, '60-video-empty');
  await page.getByRole('button', { name: '打开视频' }).click();
  await page.getByRole('alert').filter({ hasText: '仅支持 MP4、MOV 和 WebM 视频' }).waitFor();
  const [dialog] = await page.evaluate(() => window.__mock.dialogs);
  assert.deepEqual(dialog.filters, [{ name: '视频', extensions: ['mp4', 'mov', 'webm'] }]);
  assert.equal(dialog.multiple, false);

  await page.getByRole('button', { name: '打开视频' }).click();
  await page.getByTestId('video-name').filter({ hasText: '产品演示.webm' }).waitFor();
  await page.getByText('47.8 KB ·').waitFor();
  const played = await playFor(page, 1.5);
  assert.ok(played.time >= 1.5, `played to ${played.time}`);
  await page.evaluate(() => (document.querySelector('[data-testid="video-player"]').currentTime = 3.2));
  await page.waitForFunction(() => { const v = document.querySelector('[data-testid="video-player"]'); return !v.seeking && v.currentTime >= 3.2; });

  // A transcription runs until cancelled with its own call id; the core's text tells how it ended. It takes
  // 10 s here, so a loaded machine cannot finish it before the cancel arrives.
  await page.evaluate(() => (window.__mock.transcribeMs = 10000));
  await page.getByRole('button', { name: '转写', exact: true }).click();
  await page.getByTestId('transcribing').waitFor();
  await shot(page, '61-video-transcribing');
  await page.getByRole('button', { name: '取消', exact: true }).click();
  await page.getByTestId('transcript-error').filter({ hasText: '已取消视频处理' }).waitFor();
  let media = await mediaCalls(page);
  const started = media.filter((c) => c.name === 'transcribe_video_source');
  const cancelled = media.filter((c) => c.name === 'cancel_local_transcription');
  assert.equal(started.length, 1);
  assert.match(started[0].args.callId, /^video-[0-9a-f-]{36}$/);
  assert.deepEqual(cancelled.map((c) => c.args), [{ callId: started[0].args.callId }]);

  await page.evaluate(() => (window.__mock.transcribeMs = 1500));
  await page.getByRole('button', { name: '转写', exact: true }).click();
  await page.getByTestId('transcript').filter({ hasText: '大家好，今天我们讨论本地视频的转写。' }).waitFor();
  const second = (await mediaCalls(page)).filter((c) => c.name === 'transcribe_video_source')[1];
  assert.notEqual(second.args.callId, started[0].args.callId, 'every run has a call id of its own');
  await page.getByRole('button', { name: '复制' }).click();
  await page.getByRole('button', { name: '已复制' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '大家好，今天我们讨论本地视频的转写。');
  await shot(page, '62-video-transcript');
  await page.getByRole('button', { name: '插入对话' }).click();
  const message = page.getByLabel('消息');
  await message.waitFor();
  assert.equal(await message.inputValue(), '大家好，今天我们讨论本地视频的转写。\n');
  // Leaving the page let go of the video.
  media = await mediaCalls(page);
  // The mock answers after a moment: wait for the release to land.
  await page.waitForFunction(() => window.__mock.videos.size === 0, null, { timeout: 5000 });
  assert.ok(media.some((c) => c.name === 'release_video_source'));

  // Opening another video releases the one shown; closing releases that one.
  await page.getByRole('button', { name: '本地视频' }).click();
  await page.getByRole('button', { name: '打开视频' }).click();
  await page.getByTestId('video-name').filter({ hasText: '产品演示.webm' }).waitFor();
  const shownToken = await page.evaluate(() => [...window.__mock.videos.keys()][0]);
  await page.getByRole('button', { name: '打开视频' }).click();
  await page.getByTestId('video-name').filter({ hasText: '会议记录.mp4' }).waitFor();
  let releases = (await mediaCalls(page)).filter((c) => c.name === 'release_video_source').map((c) => c.args.token);
  assert.ok(releases.includes(shownToken), 'the replaced video was released');
  await page.getByRole('button', { name: '转写', exact: true }).click();
  await page.getByTestId('transcript-error').filter({ hasText: '视频中没有可用音轨' }).waitFor();
  await shot(page, '63-video-no-audio');
  const mp4Token = await page.evaluate(() => [...window.__mock.videos.keys()][0]);
  await page.getByRole('button', { name: '关闭视频' }).click();
  await page.getByText('打开一个本地视频').waitFor();
  releases = (await mediaCalls(page)).filter((c) => c.name === 'release_video_source').map((c) => c.args.token);
  assert.ok(releases.includes(mp4Token), 'the closed video was released');
  await page.waitForFunction(() => window.__mock.videos.size === 0, null, { timeout: 5000 });
  await page.context().close();
});

await scenario('without the loopback address a WebM plays from range reads through media source; a MOV shows the player\'s error', async () => {
  const clip = readFileSync(join(fixtures, 'clip.webm'));
  const page = await openPage({
    loggedIn: true,
    clipBase64: clip.toString('base64'),
    clipSize: clip.length,
    dialogAnswers: ['/home/demo/视频/离线.webm', '/home/demo/视频/离线.mov'],
  }, 'dark');
  await page.getByRole('button', { name: '本地视频' }).click();
  await page.getByRole('button', { name: '打开视频' }).click();
  await page.locator('[data-testid="video-player"][data-mode="pieces"]').waitFor();
  const played = await playFor(page, 1.5);
  assert.ok(played.time >= 1.5, `played to ${JSON.stringify(played)}`);
  assert.ok(Math.abs(played.duration - 4) < 0.3, `duration ${played.duration}`);
  const reads = (await calls(page, 'read_video_source_range'));
  assert.ok(reads.length >= 1);
  assert.equal(reads[0].offset, 0);
  assert.ok(reads.every((r) => r.length >= 1 && r.length <= 131072), JSON.stringify(reads.slice(0, 3)));
  assert.equal(reads.reduce((sum, r) => sum + r.length, 0), clip.length, 'the file is read once, whole');
  await shot(page, '64-video-media-source-dark');
  await page.getByRole('button', { name: '打开视频' }).click();
  await page.getByTestId('video-name').filter({ hasText: '离线.mov' }).waitFor();
  await page.getByTestId('player-error').waitFor();
  assert.notEqual((await page.getByTestId('player-error').textContent()).trim(), '');
  await shot(page, '65-video-player-error-dark');
  await page.context().close();
});

await scenario('voice input: a recorded clip lands at the cursor; pressing during its transcription cancels it', async () => {
  const page = await signedInChat();
  const message = page.getByLabel('消息');
  await message.fill('开头 结尾');
  await message.evaluate((el) => el.setSelectionRange(3, 3));
  const voice = page.getByTestId('voice-input');
  await voice.click();
  await page.locator('[data-testid="voice-input"][data-state="recording"]').waitFor();
  await shot(page, '66-voice-recording');
  await page.waitForTimeout(1200);
  await voice.click();
  await page.locator('[data-testid="voice-input"][data-state="transcribing"]').waitFor();
  await page.locator('[data-testid="voice-input"][data-state="idle"]').waitFor();
  assert.equal(await message.inputValue(), '开头 hello from the microphone 结尾');
  const [clip] = await page.evaluate(() => window.__mock.clips);
  assert.equal(clip.typed, true, 'the clip goes as a Uint8Array');
  assert.match(clip.mimeType, /^audio\/webm/);
  assert.deepEqual(clip.head, [0x1a, 0x45, 0xdf, 0xa3]);
  assert.ok(clip.size > 1000, `a clip of ${clip.size} bytes`);
  assert.match(clip.callId, /^voice-[0-9a-f-]{36}$/);
  await shot(page, '67-voice-inserted');

  await voice.click();
  await page.locator('[data-testid="voice-input"][data-state="recording"]').waitFor();
  await page.waitForTimeout(600);
  await voice.click();
  await page.locator('[data-testid="voice-input"][data-state="transcribing"]').waitFor();
  await page.waitForFunction(() => window.__mock.clips.length === 2);
  await voice.click();
  await page.locator('[data-testid="voice-input"][data-state="idle"]').waitFor();
  const [, again] = await page.evaluate(() => window.__mock.clips);
  assert.deepEqual(await calls(page, 'cancel_local_transcription'), [{ callId: again.callId }]);
  assert.equal(await page.getByTestId('voice-error').count(), 0, 'a cancel the user asked for shows no error');
  assert.equal(await message.inputValue(), '开头 hello from the microphone 结尾');
  await page.context().close();
});

// ---- References, artifacts and saved code --------------------------------------------------------------

const downloads = '/home/demo/下载';
const site = '/home/demo/projects/orvendale-site';

await scenario('references: an import refused whole, three imported, one read truncated with warnings, an image attached', async () => {
  const page = await openPage({ loggedIn: true });
  await page.locator('.side-link', { hasText: 'orvendale-site' }).click();
  await page.getByRole('tab', { name: '参考资料' }).click();
  await page.getByTestId('references').waitFor();

  // One refused file refuses the whole import, in the core's words.
  await page.evaluate((d) => (window.__mock.pick = [`${d}/需求说明.txt`, `${d}/年度报告.pdf`, `${d}/发布会录像.pptx`]), downloads);
  await page.getByRole('button', { name: '添加参考资料' }).click();
  await page.getByTestId('references-error').filter({ hasText: '发布会录像.pptx 超过 700MB' }).waitFor();
  assert.equal(await page.getByTestId('reference-item').count(), 0);
  const [picker] = await calls(page, 'plugin:dialog|open');
  assert.equal(picker.options.multiple, true);
  assert.equal(picker.options.filters[0].extensions.length, 74, 'the 37 types, each in both cases');
  await shot(page, '60-references-refused');

  await page.evaluate((d) => (window.__mock.pick = [`${d}/需求说明.txt`, `${d}/年度报告.pdf`, `${d}/架构图.png`]), downloads);
  await page.getByRole('button', { name: '添加参考资料' }).click();
  await page.getByTestId('reference-item').nth(2).waitFor();
  assert.deepEqual(await page.getByTestId('reference-item').allTextContents(), ['需求说明.txt', '年度报告.pdf', '架构图.png']);
  assert.equal(await page.getByTestId('references-error').count(), 0);
  assert.deepEqual((await calls(page, 'import_reference_files')).at(-1), { workspace: site, sources: [`${downloads}/需求说明.txt`, `${downloads}/年度报告.pdf`, `${downloads}/架构图.png`] });

  // The PDF: a million characters, cut, with the parser's warnings in order; the page stays responsive.
  await page.getByTestId('reference-item').filter({ hasText: '年度报告.pdf' }).click();
  await page.getByLabel('要找的内容').fill('利润');
  await page.getByRole('button', { name: '读取' }).click();
  await page.getByTestId('reference-truncated').waitFor();
  assert.deepEqual(await page.getByTestId('reference-warnings').locator('li').allTextContents(), ['第 3 页是扫描图片，未提取到文字', '提取文本超过 1000000 字符，已截断']);
  assert.deepEqual((await calls(page, 'extract_reference_text')).at(-1), { workspace: site, path: '.orvendale/references/年度报告.pdf', query: '利润' });
  const shown = await page.getByTestId('reference-text').evaluate((el) => el.textContent.length);
  assert.ok(shown < 100_000, 'a long text is shown a part at a time');
  await page.getByRole('button', { name: /^显示更多/ }).click();
  assert.ok((await page.getByTestId('reference-text').evaluate((el) => el.textContent.length)) > shown);
  await shot(page, '61-references-truncated');

  // The picture goes to the chat composer as an attached image.
  await page.getByTestId('reference-item').filter({ hasText: '架构图.png' }).click();
  await page.getByRole('button', { name: '读取' }).click();
  await page.getByTestId('reference-image').waitFor();
  assert.equal((await calls(page, 'extract_reference_text')).at(-1).query, null, 'an empty query is sent as null');
  await shot(page, '62-references-image');
  await page.getByRole('button', { name: '附加到对话' }).click();
  await page.locator('.composer .attachment img').waitFor();
  assert.match(await page.locator('.composer .attachment img').getAttribute('src'), /^data:image\/png;base64,iVBOR/);
  assert.equal(await page.getByLabel('消息').inputValue(), '', 'an image brings no text');
  await shot(page, '63-references-image-attached');

  // A text goes into the task composer's draft with its path.
  await page.locator('.side-link', { hasText: 'orvendale-site' }).click();
  await page.getByRole('tab', { name: '参考资料' }).click();
  await page.getByTestId('reference-item').filter({ hasText: '需求说明.txt' }).click();
  await page.getByRole('button', { name: '读取' }).click();
  await page.getByTestId('reference-text').filter({ hasText: '支持深色模式' }).waitFor();
  await page.getByRole('button', { name: '附加到任务' }).click();
  await page.getByRole('heading', { name: '新建任务' }).waitFor();
  assert.match(await page.getByLabel('任务消息').inputValue(), /^引用文件 \.orvendale\/references\/需求说明\.txt：\n```\n需求说明\n/);
  await page.context().close();
});

await scenario('a task without a project keeps its references in its own folder', async () => {
  const page = await tasksPage();
  await startTask(page, '读一下 notes.txt，告诉我里面写了什么', { folder: '' });
  await page.getByRole('button', { name: '参考资料' }).click();
  await page.evaluate((d) => (window.__mock.pick = `${d}/需求说明.txt`), downloads);
  await page.getByRole('button', { name: '添加参考资料' }).click();
  await page.getByTestId('reference-item').waitFor();
  const [create] = await calls(page, 'pi_task_create');
  const [prepared] = await calls(page, 'prepare_reference_workspace');
  assert.deepEqual(prepared, { workspace: '', threadId: create.taskId });
  const [imported] = await calls(page, 'import_reference_files');
  assert.match(imported.workspace, /standalone-workspaces\/task-/);
  // Opened again, the drawer lists what the task's folder holds.
  await page.getByRole('button', { name: '参考资料', exact: true }).click();
  await page.getByTestId('references').waitFor({ state: 'detached' });
  await page.getByRole('button', { name: '参考资料', exact: true }).click();
  await page.getByTestId('reference-item').filter({ hasText: '需求说明.txt' }).click();
  await page.getByRole('button', { name: '读取' }).click();
  await page.getByTestId('reference-text').waitFor();
  await shot(page, '68-task-references');
  await page.context().close();
});

await scenario('artifact chips: open, save a copy, preview, their folder and the task folder', async () => {
  const page = await tasksPage();
  await startTask(page, '生成一份项目摘要和图表', { folder: site });
  await page.getByTestId('artifacts').waitFor();
  await page.locator('[data-testid="artifact"][data-path="README.md"]').waitFor();
  assert.deepEqual(await page.getByTestId('artifact').evaluateAll((els) => els.map((e) => e.dataset.path)), ['out/summary.md', 'out/chart.png', 'README.md']);
  await page.getByTestId('artifact-preview').waitFor();
  const [create] = await calls(page, 'pi_task_create');
  const id = create.taskId;
  assert.deepEqual(await calls(page, 'load_workspace_image'), [{ workspace: site, threadId: id, path: 'out/chart.png' }]);
  const summary = page.locator('[data-testid="artifact"][data-path="out/summary.md"]');
  await summary.getByRole('button', { name: '打开' }).click();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'open_workspace_file'));
  assert.deepEqual(await calls(page, 'open_workspace_file'), [{ workspace: site, threadId: id, path: 'out/summary.md' }]);
  // A cancelled save dialog saves nothing.
  await page.evaluate(() => (window.__mock.saveDestination = null));
  await summary.getByRole('button', { name: '另存为…' }).click();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'plugin:dialog|save'));
  await page.waitForTimeout(150);
  assert.equal((await calls(page, 'save_workspace_file_copy')).length, 0);
  await page.evaluate(() => (window.__mock.savePath = '/home/demo/桌面/summary.md'));
  await summary.getByRole('button', { name: '另存为…' }).click();
  await summary.getByText('已保存到 /home/demo/桌面/summary.md').waitFor();
  assert.deepEqual(await calls(page, 'save_workspace_file_copy'), [{ workspace: site, threadId: id, path: 'out/summary.md', destination: '/home/demo/桌面/summary.md' }]);
  assert.equal((await calls(page, 'plugin:dialog|save')).at(-1).options.defaultPath, 'summary.md');
  // A refusal shows as the core words it.
  await page.evaluate(() => (window.__mock.savePath = '/nope/summary.md'));
  await summary.getByRole('button', { name: '另存为…' }).click();
  await summary.getByRole('alert').filter({ hasText: '保存目录不存在' }).waitFor();
  await summary.getByRole('button', { name: '所在文件夹' }).click();
  await page.getByRole('button', { name: '打开任务文件夹' }).click();
  await page.waitForFunction(() => window.__mock.calls.filter((c) => c.name === 'open_task_folder').length === 2);
  assert.deepEqual(await calls(page, 'open_task_folder'), [{ threadId: id, relativePath: 'out' }, { threadId: id, relativePath: '' }]);
  await page.getByTestId('artifacts').scrollIntoViewIfNeeded();
  await shot(page, '64-task-artifacts');
  await page.context().close();
});

await scenario('the branch chip is read again when a task in its project settles', async () => {
  const page = await tasksPage({ eventGap: 300 });
  await startTask(page, '生成一份项目摘要和图表', { folder: site });
  await page.locator('.side-link', { hasText: 'orvendale-site' }).click();
  await page.getByTestId('git-chip').filter({ hasText: 'main2' }).waitFor();
  const reads = (await calls(page, 'git_summary')).length;
  await page.evaluate(() => (window.__mock.gitChanges = 5));
  await page.getByTestId('git-chip').filter({ hasText: 'main5' }).waitFor({ timeout: 15_000 });
  assert.equal((await calls(page, 'git_summary')).length, reads + 1, 'one more read, at the settle');
  await page.context().close();
});

await scenario('a task that settles out of sight is unread in the durable store; showing it, here or in its own window, reads it', async () => {
  const page = await tasksPage({ eventGap: 250 });
  await startTask(page, '生成一份项目摘要和图表', { folder: site });
  await page.locator('.task-list-new').click();
  const item = page.getByTestId('task-list-item').first();
  await item.locator('.task-list-unread').waitFor({ timeout: 15_000 });
  const [create] = await calls(page, 'pi_task_create');
  const unread = () => page.evaluate(() => JSON.parse(window.__mock.durable.values['quorl-unread-threads'] ?? '[]'));
  await page.waitForFunction((id) => (window.__mock.durable.values['quorl-unread-threads'] ?? '').includes(id), create.taskId);
  await shot(page, '67-task-unread');
  await item.click();
  await page.locator('.task-panel').waitFor();
  await page.waitForFunction(() => (window.__mock.durable.values['quorl-unread-threads'] ?? '[]') === '[]');
  assert.deepEqual(await unread(), []);
  assert.equal(await item.locator('.task-list-unread').count(), 0);

  // A task window reads the same store and clears its own mark only.
  const context = await browser.newContext({ viewport: { width: 900, height: 700 }, locale: 'zh-CN' });
  const durable = { version: 1, revision: 5, values: { 'quorl-unread-threads': JSON.stringify(['task-w', 'task-other']) } };
  await context.addInitScript(`window.__mockOptions = ${JSON.stringify({ loggedIn: true, durable })};\n${mockScript}`);
  const win = await context.newPage();
  await win.goto(`${origin}/index.html?thread=task-w`);
  await win.locator('.task-panel').waitFor();
  await win.waitForFunction(() => window.__mock.durable.values['quorl-unread-threads'] === '["task-other"]');
  await context.close();
  await page.context().close();
});

await scenario('a code block is saved as a file and written into the project after the overwrite question', async () => {
  const page = await openPage({ loggedIn: true }, 'dark');
  await page.locator('.side-link', { hasText: 'orvendale-site' }).click();
  await page.getByRole('button', { name: '对话', exact: true }).click();
  await page.getByLabel('消息').fill('帮我写一段 Python 脚本，批量重命名文件夹里的图片');
  await page.getByLabel('消息').press('Enter');
  await page.locator('.msg-answer[data-status="done"]').waitFor();
  const block = page.locator('.msg-answer pre.code-block').first();
  const code = await block.locator('code').textContent();
  assert.match(code, /^import os\n/);

  await page.evaluate(() => (window.__mock.savePath = '/home/demo/桌面/rename.py'));
  await block.getByRole('button', { name: '保存为文件…' }).click();
  await page.getByTestId('code-outcome').filter({ hasText: '已保存到 /home/demo/桌面/rename.py' }).waitFor();
  assert.deepEqual(await calls(page, 'save_text_file'), [{ destination: '/home/demo/桌面/rename.py', contents: code }]);
  assert.equal((await calls(page, 'plugin:dialog|save')).at(-1).options.defaultPath, 'snippet.py');

  // Outside the project: the core refuses, the dialog stays with its text.
  await block.getByRole('button', { name: '写入项目…' }).click();
  await page.getByLabel('相对路径').fill('../rename.py');
  await page.getByRole('button', { name: '写入', exact: true }).click();
  await page.getByRole('dialog').getByRole('alert').filter({ hasText: '只能写入当前项目目录' }).waitFor();
  // An existing file: asked first; the answer writes it.
  await page.getByLabel('相对路径').fill('./notes.txt');
  await page.getByRole('button', { name: '写入', exact: true }).click();
  await page.getByRole('alertdialog').getByText('项目中已有 ./notes.txt，写入会替换它的全部内容。').waitFor();
  await shot(page, '65-code-overwrite-question-dark');
  assert.equal((await calls(page, 'workspace_write_file')).length, 1, 'nothing written before the answer');
  await page.getByRole('alertdialog').getByRole('button', { name: '覆盖' }).click();
  await page.getByTestId('code-outcome').filter({ hasText: '已写入 ./notes.txt' }).waitFor();
  assert.deepEqual((await calls(page, 'workspace_write_file')).at(-1), { workspace: site, path: './notes.txt', content: code });
  // A new file is written without a question.
  await block.getByRole('button', { name: '写入项目…' }).click();
  await page.getByLabel('相对路径').fill('scripts/rename.py');
  await page.getByRole('button', { name: '写入', exact: true }).click();
  await page.getByTestId('code-outcome').filter({ hasText: '已写入 scripts/rename.py' }).waitFor();
  assert.equal(await page.getByRole('alertdialog').count(), 0);
  await shot(page, '66-code-written-dark');
  await page.context().close();
});

// ---- Image generation ----------------------------------------------------------------------------------

const pngOf = (text) => Buffer.from(text, 'base64');
const redPixel = pngOf('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==');
const bluePixel = pngOf('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPj/HwADBwIAMCbHYQAAAABJRU5ErkJggg==');
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

await scenario('an image from a prompt and two references; stop, save a copy and the gallery', async () => {
  const page = await signedInChat();
  // Long enough that the second Enter below surely comes while the picture is still being made.
  await page.evaluate(() => { window.__mock.imageDelay = 3000; });
  await page.getByRole('button', { name: '图片', exact: true }).click();
  await page.getByLabel('图片尺寸').selectOption('1536x1024');
  await page.getByLabel('图片质量').selectOption('high');
  await page.getByTestId('image-input').setInputFiles([
    { name: 'red.png', mimeType: 'image/png', buffer: redPixel },
    { name: 'blue.png', mimeType: 'image/png', buffer: bluePixel },
  ]);
  await page.getByTestId('reference-count').filter({ hasText: '参考图 2/9' }).waitFor();
  const input = page.getByLabel('消息');
  await input.fill('一只戴草帽的橘猫，水彩风格');
  await input.press('Enter');
  await page.getByText('正在生成图片…').waitFor();
  // While it runs the button is the stop button; another Enter starts nothing.
  await input.fill('一只戴草帽的橘猫，水彩风格');
  await input.press('Enter');
  await page.getByTestId('generated-image').waitFor();
  const generations = await calls(page, 'generate_image');
  assert.equal(generations.length, 1);
  const [asked] = generations;
  assert.match(asked.threadId, uuid);
  assert.match(asked.callId, uuid);
  assert.equal(asked.prompt, '一只戴草帽的橘猫，水彩风格');
  assert.equal(asked.size, '1536x1024');
  assert.equal(asked.quality, 'high');
  assert.equal(asked.referenceImages.length, 2);
  assert.ok(asked.referenceImages.every((r) => r.startsWith('data:image/png;base64,')));
  await page.locator('.image-meta', { hasText: '1536×1024 · 质量 高 · 2 张参考图' }).waitFor();
  await shot(page, '60-image-generated');

  // A copy where the save dialog says.
  await page.getByRole('button', { name: '保存副本' }).click();
  await page.getByText('已保存到 /home/demo/图片/猫.png').waitFor();
  const saved = await page.evaluate(() => window.__mock.savedCopies);
  assert.equal(saved.length, 1);
  assert.equal(saved[0].imageDataUrl, await page.getByTestId('generated-image').getAttribute('src'));
  const [dialog] = await calls(page, 'plugin:dialog|save');
  assert.equal(dialog.options.filters[0].extensions[0], 'png');

  // Stopped while waiting: by the turn's own button, then by the chat's stop.
  await page.evaluate(() => (window.__mock.imageDelay = 10000));
  await input.fill('夜晚的城市');
  await input.press('Enter');
  await page.getByText('正在生成图片…').waitFor();
  await page.locator('.image-waiting').getByRole('button', { name: '停止' }).click();
  await page.locator('.image-turn[data-status="stopped"]', { hasText: '图片生成已停止' }).waitFor();
  assert.deepEqual(await calls(page, 'cancel_image_generation'), [{ threadId: asked.threadId }]);
  await input.fill('清晨的海边');
  await input.press('Enter');
  await page.getByText('正在生成图片…').waitFor();
  await page.getByRole('button', { name: '停止生成' }).click();
  await page.locator('.image-turn[data-status="stopped"]').nth(1).waitFor();
  assert.deepEqual(await calls(page, 'chat_cancel'), [{ requestId: asked.threadId }]);
  await shot(page, '61-image-stopped');

  // The gallery lists the thread's one image and opens it large.
  await page.getByRole('button', { name: '图库' }).click();
  await page.getByTestId('gallery-image').waitFor();
  assert.equal(await page.getByTestId('gallery-image').count(), 1);
  assert.deepEqual((await calls(page, 'list_generated_images')).at(-1), { threadId: asked.threadId });
  await page.getByTestId('gallery-image').click();
  await page.getByTestId('lightbox-image').waitFor();
  await shot(page, '62-image-gallery-open');
  await page.keyboard.press('Escape');

  // The history entry the core turns into a session file.
  await page.waitForFunction((id) => {
    const text = window.__mock.durable.values['orvendale-generated-image-history-v1'];
    return text && JSON.parse(text)[id]?.messages.length === 6;
  }, asked.threadId);
  const history = JSON.parse(await page.evaluate(() => window.__mock.durable.values['orvendale-generated-image-history-v1']));
  const entry = history[asked.threadId];
  assert.equal(entry.messages[0].directImageRequest.prompt, '一只戴草帽的橘猫，水彩风格');
  assert.match(entry.sessionPath, new RegExp(`/omp-home/sessions/[^/]+_${asked.threadId}\\.jsonl$`));
  assert.equal(entry.workspace, '/home/demo/.local/share/orvendale/generated-images');
  await page.context().close();
});

await scenario('an image conversation stays in the list across a restart with its image, and the history opens it as a conversation', async () => {
  const page = await signedInChat();
  await page.getByRole('button', { name: '图片', exact: true }).click();
  await page.getByLabel('消息').fill('山顶的日出，油画风格');
  await page.getByLabel('消息').press('Enter');
  await page.getByTestId('generated-image').waitFor();
  const [asked] = await calls(page, 'generate_image');
  const src = await page.getByTestId('generated-image').getAttribute('src');
  // Another conversation next to it: moving there does not drop the one that holds only an image.
  await page.getByRole('button', { name: '新对话' }).click();
  const mode = page.getByRole('button', { name: '图片', exact: true });
  if ((await mode.getAttribute('aria-pressed')) === 'true') await mode.click();
  await page.getByLabel('消息').fill('第二个问题');
  await page.getByLabel('消息').press('Enter');
  await page.locator('.msg-answer[data-status="done"]').waitFor();
  const items = page.locator('.conversation-item .conversation-title');
  assert.deepEqual(await items.allTextContents(), ['第二个问题', '山顶的日出，油画风格']);
  await page.waitForFunction((thread) => {
    const kept = JSON.parse(window.__mock.durable.values['orvendale-local-conversations-v1'] ?? 'null');
    const images = JSON.parse(window.__mock.durable.values['orvendale-generated-image-history-v1'] ?? '{}');
    return kept?.conversations?.length === 2 && images[thread]?.messages.some((m) => m.imagePath);
  }, asked.threadId);
  const carried = await page.evaluate(() => ({ durable: window.__mock.durable, imageFiles: [...window.__mock.imageFiles] }));
  const entry = JSON.parse(carried.durable.values['orvendale-generated-image-history-v1'])[asked.threadId];
  await page.context().close();

  // The session file the core mirrors from the image history, as the listing summarises it.
  const mirrored = {
    id: asked.threadId, sessionId: asked.threadId, name: '山顶的日出，油画风格', preview: '山顶的日出，油画风格', cwd: entry.workspace,
    updatedAt: Math.floor(Date.now() / 1000), path: entry.sessionPath,
  };
  const task = {
    id: 'task-release', sessionId: 'sess-release', name: '发布说明', preview: '整理发布说明', cwd: '/home/demo/projects/orvendale-site',
    updatedAt: Math.floor(Date.now() / 1000) - 3600, path: '/home/demo/.orvendale/omp-home/sessions/x/2026-12-17T10-00-00-000Z_sess-release.jsonl',
  };
  const again = await openPage({ loggedIn: true, sessions: [mirrored, task], ...carried });
  await again.locator('.conversation-item', { hasText: '山顶的日出' }).waitFor();
  assert.deepEqual(await again.locator('.conversation-item .conversation-title').allTextContents(), ['第二个问题', '山顶的日出，油画风格']);
  await again.locator('.conversation-item', { hasText: '山顶的日出' }).locator('.conversation-title').click();
  await again.locator('.chat-header h1', { hasText: '山顶的日出' }).waitFor();
  await again.getByTestId('generated-image').waitFor();
  assert.equal(await again.getByTestId('generated-image').getAttribute('src'), src);
  assert.equal(await again.locator('.image-turn .bubble').textContent(), '山顶的日出，油画风格');
  await shot(again, '63a-image-conversation-after-restart');

  // In the history it is a conversation: no 继续, and opening it shows the chat, not a task.
  await again.locator('.conversation-item', { hasText: '第二个问题' }).locator('.conversation-title').click();
  await again.getByRole('button', { name: '历史任务' }).click();
  const row = again.locator('[data-testid="history-row"][data-kind="conversation"]');
  await row.waitFor();
  assert.match(await row.textContent(), /图片对话/);
  assert.equal(await row.getByRole('button', { name: '继续' }).count(), 0);
  assert.equal(await again.locator('[data-testid="history-row"][data-kind="task"]').getByRole('button', { name: '继续' }).count(), 1);
  await shot(again, '63b-history-image-conversation');
  await row.getByRole('button', { name: '打开对话' }).click();
  await again.locator('.chat-header h1', { hasText: '山顶的日出' }).waitFor();
  await again.getByTestId('generated-image').waitFor();
  assert.equal((await calls(again, 'pi_task_create')).length, 0);
  await again.context().close();
});

await scenario('a failed generation shows the core text; an empty gallery; the nine-reference limit', async () => {
  const page = await signedInChat('dark');
  await page.getByRole('button', { name: '图片', exact: true }).click();
  await page.getByLabel('消息').fill('   ');
  assert.ok(await page.getByRole('button', { name: '发送' }).isDisabled(), 'a prompt is needed');
  await page.getByLabel('消息').fill('x'.repeat(12001));
  await page.getByLabel('消息').press('Enter');
  await page.getByRole('alert').filter({ hasText: '图片描述不能超过 12000 个字符' }).waitFor();
  await page.getByRole('button', { name: '图库' }).click();
  await page.getByText('这个任务还没有生成图片。').waitFor();
  await shot(page, '63-image-failed-dark');
  // Ten pictures: the tenth is refused as a reference; leaving the mode, a message may not carry nine.
  const ten = Array.from({ length: 10 }, (_, i) => ({ name: `p${i}.png`, mimeType: 'image/png', buffer: i % 2 ? redPixel : bluePixel }));
  await page.getByTestId('image-input').setInputFiles(ten);
  await page.getByText('最多使用 9 张参考图').waitFor();
  await page.getByTestId('reference-count').filter({ hasText: '参考图 9/9' }).waitFor();
  await page.getByRole('button', { name: '图片', exact: true }).click();
  await page.getByLabel('消息').fill('这些图片里有什么？');
  await page.getByText('单次对话最多发送 5 张图片').waitFor();
  assert.ok(await page.getByRole('button', { name: '发送' }).isDisabled());
  await page.context().close();
});

await scenario('an image generated in a task belongs to the task thread', async () => {
  const page = await tasksPage();
  await startTask(page, '读一下 notes.txt，告诉我里面写了什么');
  const [create] = await calls(page, 'pi_task_create');
  await page.locator('.task-panel').getByRole('button', { name: '图片', exact: true }).click();
  await page.getByLabel('任务消息').fill('给这个项目画一个标志');
  await page.getByLabel('任务消息').press('Enter');
  await page.locator('.task-panel [data-testid="generated-image"]').waitFor();
  const [asked] = await calls(page, 'generate_image');
  assert.equal(asked.threadId, create.taskId);
  assert.ok(!JSON.stringify(await calls(page, 'pi_task_prompt')).includes('给这个项目画一个标志'), 'an image request is not a message to the agent');
  await page.locator('.task-panel').getByRole('button', { name: '图库' }).click();
  await page.locator('.task-panel [data-testid="gallery-image"]').waitFor();
  await shot(page, '65-task-image');
  await page.context().close();
});

await scenario('task draft images come back when the task opens again; a missing file shows the core text', async () => {
  const page = await tasksPage();
  await startTask(page, '读一下 notes.txt，告诉我里面写了什么');
  await page.getByTestId('task-image-input').setInputFiles([
    { name: 'red.png', mimeType: 'image/png', buffer: redPixel },
    { name: 'blue.png', mimeType: 'image/png', buffer: bluePixel },
  ]);
  await page.waitForFunction(() => window.__mock.recoveryFiles.size === 2);
  const [cached] = await calls(page, 'cache_recovery_images');
  assert.equal(cached.images.length, 2);
  assert.ok(cached.images.every((image) => image.startsWith('data:image/png;base64,')));
  const stored = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('orv.taskDraftImages.')).map((k) => JSON.parse(localStorage.getItem(k))));
  assert.equal(stored.length, 1);
  assert.ok(stored[0].every((r) => r.startsWith('orvendale-recovery-image:')));
  // The first file goes away behind the interface's back; the task is opened again.
  await page.evaluate((name) => window.__mock.recoveryFiles.delete(name), stored[0][0].slice('orvendale-recovery-image:'.length));
  await page.getByRole('button', { name: '新建任务' }).click();
  await page.getByTestId('task-list-item').first().click();
  await page.getByTestId('recovery-missing').filter({ hasText: '任务图片恢复文件不存在，请重新选择图片' }).waitFor();
  await page.locator('.task-panel .attachment img').waitFor();
  assert.equal(await page.locator('.task-panel .attachment img').count(), 1, 'the other image is back');
  await shot(page, '64-task-recovery-missing');
  await page.getByTestId('recovery-missing').getByRole('button', { name: '移除图片' }).click();
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'delete_recovery_images'));
  assert.deepEqual((await calls(page, 'delete_recovery_images'))[0], { references: [stored[0][0]] });
  // Removing the restored one deletes its file.
  await page.locator('.task-panel .attachment').getByRole('button', { name: '移除图片' }).click();
  await page.waitForFunction(() => window.__mock.recoveryFiles.size === 0);
  await page.context().close();
});

await scenario("a task's sent pictures and generated image come back after a restart; a missing file shows the core text; deleting the task deletes them", async () => {
  const page = await tasksPage();
  await startTask(page, '读一下 notes.txt，告诉我里面写了什么');
  const [create] = await calls(page, 'pi_task_create');
  await page.getByTestId('task-image-input').setInputFiles([
    { name: 'red.png', mimeType: 'image/png', buffer: redPixel },
    { name: 'blue.png', mimeType: 'image/png', buffer: bluePixel },
  ]);
  await page.waitForFunction(() => window.__mock.recoveryFiles.size === 2);
  await page.getByLabel('任务消息').fill('这两张图哪个是红色的');
  await page.getByLabel('任务消息').press('Enter');
  await page.locator('.task-panel').getByRole('button', { name: '图片', exact: true }).click();
  await page.getByLabel('任务消息').fill('给这个项目画一个标志');
  await page.getByLabel('任务消息').press('Enter');
  await page.locator('.task-panel [data-testid="generated-image"]').waitFor();
  // The durable state holds the sent message's references and the generated image's path.
  await page.waitForFunction(() => {
    const text = window.__mock.durable.values['orvendale-generated-image-history-v1'];
    return text !== undefined && text.includes('"sent-') && text.includes('imagePath');
  });
  const history = JSON.parse(await page.evaluate(() => window.__mock.durable.values['orvendale-generated-image-history-v1']));
  const sent = history[create.taskId].messages.find((m) => m.id.startsWith('sent-'));
  assert.equal(sent.text, '这两张图哪个是红色的');
  assert.equal(sent.images.length, 2);
  // The draft's files became the message's: nothing cached twice, nothing deleted, the draft empty.
  assert.equal((await calls(page, 'cache_recovery_images')).length, 1);
  assert.equal((await calls(page, 'delete_recovery_images')).length, 0);
  assert.equal(await page.evaluate(() => window.__mock.recoveryFiles.size), 2);
  assert.equal(await page.getByTestId('task-earlier').count(), 0, 'the window that sent them shows them once');
  const carried = await page.evaluate(() => ({
    durable: window.__mock.durable,
    recoveryFiles: [...window.__mock.recoveryFiles],
    imageFiles: [...window.__mock.imageFiles],
  }));
  await page.context().close();

  const session = {
    id: create.taskId, sessionId: 'sess-pictures', name: '看图', preview: '读一下 notes.txt，告诉我里面写了什么', cwd: '',
    updatedAt: Math.floor(Date.now() / 1000), path: `/home/demo/.orvendale/omp-home/sessions/standalone/2026-12-18T06-00-00-000Z_${create.taskId}.jsonl`,
  };
  const restart = async (recoveryFiles) => {
    const next = await openPage({ loggedIn: true, sessions: [session], ...carried, recoveryFiles });
    await next.getByRole('button', { name: '历史任务' }).click();
    await next.getByTestId('history-row').getByRole('button', { name: '继续' }).click();
    await next.locator('.task-panel').waitFor();
    return next;
  };
  const again = await restart(carried.recoveryFiles);
  const earlier = again.getByTestId('task-earlier');
  await earlier.getByTestId('earlier-image').nth(1).waitFor();
  await earlier.locator('[data-testid="generated-image"]').waitFor();
  assert.deepEqual(await earlier.getByTestId('earlier-image').evaluateAll((images) => images.map((i) => i.src)), carried.recoveryFiles.map(([, dataUrl]) => dataUrl));
  assert.match(await earlier.textContent(), /这两张图哪个是红色的[\s\S]*给这个项目画一个标志/);
  assert.deepEqual((await calls(again, 'load_recovery_images')).map((c) => c.references), [sent.images]);
  await shot(again, '66-task-sent-images-after-restart');
  await again.context().close();

  // The first file went away meanwhile: its place shows the core text, the second picture still comes.
  const missing = await restart(carried.recoveryFiles.slice(1));
  const earlierMissing = missing.getByTestId('task-earlier');
  await earlierMissing.getByRole('alert').filter({ hasText: '任务图片恢复文件不存在，请重新选择图片' }).waitFor();
  await earlierMissing.getByTestId('earlier-image').waitFor();
  assert.equal(await earlierMissing.getByTestId('earlier-image').count(), 1);
  await shot(missing, '67-task-sent-image-missing');

  // Deleting the task deletes its kept pictures and its history entry.
  await missing.getByRole('button', { name: '历史任务' }).click();
  await missing.getByTestId('history-row').getByRole('button', { name: '删除' }).click();
  await missing.getByRole('alertdialog').getByRole('button', { name: '删除' }).click();
  await missing.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'delete_recovery_images'));
  assert.deepEqual((await calls(missing, 'delete_recovery_images')).flatMap((c) => c.references).sort(), [...sent.images].sort());
  await missing.waitForFunction((id) => !(window.__mock.durable.values['orvendale-generated-image-history-v1'] ?? '').includes(id), create.taskId);
  await missing.context().close();
});
await skillScenarios({ scenario, openPage, tasksPage, startTask, calls, shot });
await everydayScenarios({ scenario, openPage, tasksPage, startTask, calls, shot, origin });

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
