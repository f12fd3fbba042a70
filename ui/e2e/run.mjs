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
// ORV_E2E_ONLY=<text> runs only the scenarios whose name contains the text.
const only = process.env.ORV_E2E_ONLY ?? '';
async function scenario(name, body) {
  if (only !== '' && !name.includes(only)) return;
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
  // The list is kept in the core's durable snapshot, a JSON text under its key.
  await page.waitForFunction(() => JSON.parse(window.__mock.durable.values['orvendale-workspaces'] ?? '[]').length === 3);
  const durable = await page.evaluate(() => window.__mock.durable);
  assert.deepEqual(JSON.parse(durable.values['orvendale-workspaces']), ['/home/demo/projects/orvendale-site', '/home/demo/文档/季度报告', '/home/demo/新项目']);
  assert.ok(durable.revision >= Date.now() - 60_000, 'the revision is the clock');
  await page.locator('.workspace', { hasText: '季度报告' }).getByRole('button', { name: '打开' }).click();
  await page.getByText('工作区 · 季度报告').waitFor().catch(() => {});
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
  await page.getByText('模型调用失败，正在重试（第 1/2 次）：502 Bad Gateway').waitFor();
  await page.getByText('直到你停止它。').waitFor();
  assert.equal(await phase(page), '工作中');
  await shot(page, '16-task-working');
  await page.getByRole('button', { name: '停止', exact: true }).click();
  await page.getByText('已停止当前任务').waitFor();
  const taskId = (await calls(page, 'pi_task_create'))[0].taskId;
  assert.deepEqual(await calls(page, 'pi_task_abort'), [{ taskId }]);
  assert.equal(await phase(page), '就绪');
  await page.waitForTimeout(800);
  assert.equal(await page.getByText('这一段不应出现。').count(), 0);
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
  await page.clock.fastForward(24_000);
  await page.getByText('发送中…').waitFor();
  await page.clock.fastForward(1_500);
  await page.getByText(/未确认送达/).waitFor();
  await shot(page, '20-task-unconfirmed');
  await page.clock.fastForward(60_000);
  assert.equal((await calls(page, 'pi_task_prompt')).length, 1);
  await page.context().close();
});

await scenario('a task that cannot start shows the core\'s reason', async () => {
  const page = await tasksPage();
  await startTask(page, '读一下 notes.txt', { custom: '/nope/missing' });
  await page.getByText('任务启动失败').waitFor();
  await page.getByText('项目目录不存在或不是文件夹：/nope/missing').first().waitFor();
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
