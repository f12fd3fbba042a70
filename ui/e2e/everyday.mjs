// Scenarios of everyday use: a task closed from its own window, an expired login, project folders. Run by
// run.mjs with its page helpers.
import { strict as assert } from 'node:assert';

const site = '/home/demo/projects/orvendale-site';
const report = '/home/demo/文档/季度报告';

export async function everydayScenarios({ scenario, origin, openPage, tasksPage, startTask, calls, shot }) {
  await scenario('a task closed in its own window: the host closes that window and the main window shows it closed', async () => {
    const page = await tasksPage();
    await startTask(page, '读一下 notes.txt，告诉我里面写了什么', { folder: site });
    await page.locator('.task-answer', { hasText: '负责人' }).waitFor();
    const [create] = await calls(page, 'pi_task_create');
    await page.getByRole('button', { name: '在新窗口打开' }).click();
    const win = await page.context().newPage();
    await win.goto(`${origin}/index.html?thread=${encodeURIComponent(create.taskId)}`);
    await win.locator('.task-panel').waitFor();
    await win.locator('.task-header').getByRole('button', { name: '关闭任务' }).click();
    await win.waitForFunction(() => window.__mock.windowCloses === 1);
    assert.deepEqual(await calls(win, 'pi_task_close'), [{ taskId: create.taskId }]);
    assert.deepEqual(await calls(win, 'plugin:window|close'), [{}], 'the page asks the host for its own window');
    await win.close();

    // The main window learns of it without a command of its own.
    await page.getByText('任务已在另一个窗口关闭。').waitFor();
    assert.equal(await page.locator('.task-header [data-testid="task-phase"]').textContent(), '已关闭');
    assert.match(await page.getByTestId('task-list-item').textContent(), /已关闭/);
    assert.equal(await page.getByLabel('任务消息').count(), 0, 'nothing can be sent to a closed task');
    await shot(page, '90-task-closed-elsewhere');
    await page.getByRole('button', { name: '从列表移除' }).click();
    await page.getByRole('heading', { name: '新建任务' }).waitFor();
    assert.equal(await page.getByTestId('task-list-item').count(), 0);
    await page.context().close();
  });

  await scenario('a task the core no longer runs shows closed after a refused message', async () => {
    const page = await tasksPage();
    await startTask(page, '读一下 notes.txt，告诉我里面写了什么', { folder: site });
    await page.locator('.task-answer', { hasText: '负责人' }).waitFor();
    const [create] = await calls(page, 'pi_task_create');
    // Closed by a window whose announcement never came here.
    await page.evaluate((id) => (window.__mock.tasks.get(id).closed = true), create.taskId);
    await page.getByLabel('任务消息').fill('再读一遍');
    await page.getByLabel('任务消息').press('Enter');
    await page.getByText('任务已在另一个窗口关闭。').waitFor();
    assert.equal(await page.locator('.task-header [data-testid="task-phase"]').textContent(), '已关闭');
    await page.context().close();
  });

  await scenario('an expired login: the account offers 重新登录, the form comes back filled in; a banner on every screen signs in again over what was typed', async () => {
    const page = await openPage({ loggedIn: true, expired: true });
    await page.getByRole('navigation').getByRole('button', { name: '账户' }).click();
    await page.getByTestId('login-expired').waitFor();
    assert.equal(await page.getByTestId('profile-state').textContent(), '登录已失效');
    assert.equal(await page.locator('.account-page .form-error').count(), 0, 'no column of errors');
    // The status is read again, so the core's cleared refresh token shows everywhere.
    await page.waitForFunction(() => window.__mock.calls.filter((c) => c.name === 'provider_get').length >= 2);
    await page.getByTestId('account-chip').getByText('登录已失效').waitFor();
    await shot(page, '91-login-expired');
    await page.getByRole('button', { name: '重新登录' }).click();
    await page.getByRole('heading', { name: '重新登录' }).waitFor();
    for (let i = 0; i < 50 && (await page.getByLabel('账号').inputValue()) === ''; i += 1) await page.waitForTimeout(100);
    assert.equal(await page.getByLabel('账号').inputValue(), 'demo');
    await shot(page, '92-relogin-form');
    await page.getByLabel('密码', { exact: true }).fill('orvendale-demo');
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.getByText('已登录 · 账户服务已连接').waitFor();
    await page.getByTestId('points').waitFor();
    await page.context().close();

    const chat = await openPage({ loggedIn: true, expired: true }, 'dark');
    await chat.getByLabel('消息').fill('你好');
    await chat.getByLabel('消息').press('Enter');
    await chat.getByTestId('sign-in-again').waitFor();
    assert.doesNotMatch(await chat.locator('.answer-error').textContent(), /API Key/);
    // One banner says so on every screen, naming what was refused; the balance is not shown as if valid.
    const banner = chat.getByTestId('login-expired-banner');
    await banner.waitFor();
    assert.match(await banner.textContent(), /^登录已失效，积分和用量、对话和任务暂时无法使用。/);
    await chat.getByTestId('account-chip').getByText('登录已失效').waitFor();
    await shot(chat, '93-chat-login-expired-dark');
    await chat.getByRole('navigation').getByRole('button', { name: '任务', exact: true }).click();
    await banner.waitFor();
    await chat.getByLabel('任务消息').fill('整理季度报告，还没写完');
    // Signing in again over the task form: the form and what was typed stay.
    await banner.getByRole('button', { name: '重新登录' }).click();
    const dialog = chat.getByTestId('relogin-dialog');
    await dialog.getByRole('heading', { name: '重新登录' }).waitFor();
    for (let i = 0; i < 50 && (await dialog.getByLabel('账号').inputValue()) === ''; i += 1) await chat.waitForTimeout(100);
    assert.equal(await dialog.getByLabel('账号').inputValue(), 'demo');
    await shot(chat, '93a-relogin-dialog-dark');
    await dialog.getByLabel('密码', { exact: true }).fill('orvendale-demo');
    await dialog.getByRole('button', { name: '登录', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await banner.count(), 0, 'the banner goes with the expiry');
    assert.equal(await chat.getByLabel('任务消息').inputValue(), '整理季度报告，还没写完');
    await chat.getByTestId('account-chip').getByText(/积分$/).waitFor();
    // The chat's own offer opens the same dialog.
    await chat.getByRole('navigation').getByRole('button', { name: '对话', exact: true }).click();
    await chat.getByTestId('sign-in-again').getByRole('button', { name: '重新登录' }).click();
    await chat.getByTestId('relogin-dialog').waitFor();
    await chat.keyboard.press('Escape');
    await chat.getByTestId('relogin-dialog').waitFor({ state: 'detached' });
    await chat.context().close();
  });

  await scenario('a key the model refused stays refused while the account view reads a new balance; signing in again clears it', async () => {
    const page = await openPage({ loggedIn: true });
    await page.getByTestId('account-chip').getByText(/积分$/).waitFor();
    await page.evaluate(() => (window.__mock.keyRefused = true));
    await page.getByLabel('消息').fill('你好');
    await page.getByLabel('消息').press('Enter');
    await page.getByTestId('sign-in-again').waitFor();
    const banner = page.getByTestId('login-expired-banner');
    await banner.waitFor();
    assert.match(await banner.textContent(), /^登录已失效，对话和任务暂时无法使用。/);
    // The balance changed since the sidebar read it: the account view's read passes it on.
    await page.evaluate(() => (window.__mock.points = 980));
    await page.getByRole('navigation').getByRole('button', { name: '账户' }).click();
    await page.getByTestId('points').getByText(/980/).waitFor();
    await page.getByRole('navigation').getByRole('button', { name: '对话', exact: true }).click();
    await banner.waitFor();
    await page.getByTestId('account-chip').getByText('登录已失效').waitFor();
    await page.evaluate(() => (window.__mock.keyRefused = false));
    await banner.getByRole('button', { name: '重新登录' }).click();
    const dialog = page.getByTestId('relogin-dialog');
    await dialog.getByLabel('账号').fill('demo');
    await dialog.getByLabel('密码', { exact: true }).fill('orvendale-demo');
    await dialog.getByRole('button', { name: '登录', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await banner.count(), 0, 'a sign-in that went through clears the refusal');
    await page.context().close();
  });

  await scenario('project folders: the chooser, a bad folder keeps the message, remembered folders, tasks told apart, a task\'s folder among the workspaces', async () => {
    const page = await tasksPage({ dialogAnswers: [report] });
    await page.getByRole('button', { name: '选择文件夹' }).click();
    // The folder may be chosen already (the launch's open targets name it): wait for the chooser's answer.
    await page.waitForFunction(() => window.__mock.dialogs.length > 0);
    await page.waitForFunction((path) => document.querySelector('select[aria-label=项目文件夹]').value === path, report);
    const [dialog] = await page.evaluate(() => window.__mock.dialogs);
    assert.equal(dialog.directory, true);
    assert.equal(dialog.multiple, false);

    // A folder that is not there: named with its reason, nothing started, the message still in the box.
    await page.getByLabel('项目文件夹').selectOption('__custom');
    await page.getByLabel('文件夹路径').fill('/nope/missing');
    await page.getByLabel('任务消息').fill('整理一下季度报告');
    await page.getByLabel('任务消息').press('Enter');
    await page.getByTestId('folder-problem').waitFor();
    assert.equal(await page.getByTestId('folder-problem').textContent(), '项目文件夹不可用：/nope/missing（文件夹不存在）');
    assert.equal(await page.getByLabel('任务消息').inputValue(), '整理一下季度报告');
    assert.equal((await calls(page, 'pi_task_create')).length, 0);
    await shot(page, '94-task-bad-folder');
    await page.getByLabel('文件夹路径').fill(`${site}/notes.txt`);
    await page.getByLabel('任务消息').press('Enter');
    await page.getByText('（这是一个文件，不是文件夹）').waitFor();

    // The same first message twice, in two folders: the list tells them apart.
    await page.getByLabel('项目文件夹').selectOption(report);
    await page.getByLabel('任务消息').press('Enter');
    await page.locator('.task-panel').waitFor();
    await page.getByRole('button', { name: '新建任务' }).click();
    await startTask(page, '整理一下季度报告', { folder: site });
    const items = page.getByTestId('task-list-item');
    assert.equal(await items.count(), 2);
    const subs = await items.locator('.task-list-sub').allTextContents();
    assert.match(subs[0], /^orvendale-site · \d\d:\d\d · /);
    assert.match(subs[1], /^季度报告 · \d\d:\d\d · /);
    await shot(page, '95-task-list-apart');
    // The durable store saves a moment after each change: wait for the second task's folder to be saved.
    await page.waitForFunction((path) => JSON.parse(window.__mock.durable.values['orvendale-project-preferences-v1'] ?? '{}').lastFolder === path, site);
    const kept = await page.evaluate(() => window.__mock.durable.values);
    assert.deepEqual(JSON.parse(kept['orvendale-project-preferences-v1']), { recentFolders: [site, report], lastFolder: site });
    // A folder typed in the task form joins the workspaces once a task starts there.
    await page.evaluate(() => window.__mock.folders.add('/home/demo/新项目'));
    await page.getByRole('button', { name: '新建任务' }).click();
    await startTask(page, '看看这个新项目', { custom: '/home/demo/新项目' });
    await page.locator('.task-panel').waitFor();
    await page.getByRole('navigation').getByRole('button', { name: '工作区', exact: true }).click();
    await page.locator('.workspace', { hasText: '/home/demo/新项目' }).waitFor();
    await page.context().close();

    // After a restart the last folder is chosen again and the recent ones are offered.
    const again = await tasksPage({ durable: { version: 1, revision: 3, values: { 'orvendale-project-preferences-v1': kept['orvendale-project-preferences-v1'] } } });
    await again.waitForFunction((path) => document.querySelector('select[aria-label=项目文件夹]').value === path, site);
    const options = await again.locator('select[aria-label=项目文件夹] option').evaluateAll((list) => list.map((o) => o.value));
    assert.ok(options.includes(report));
    await again.context().close();

    // The workspace view takes a chosen folder into its list.
    const workspaces = await openPage({ dialogAnswers: ['/home/demo/新选的项目'] });
    await workspaces.getByRole('button', { name: '工作区' }).click();
    await workspaces.getByRole('button', { name: '选择文件夹' }).click();
    await workspaces.locator('.workspace', { hasText: '新选的项目' }).waitFor();
    await shot(workspaces, '96-workspace-chosen');
    await workspaces.context().close();
  });
}
