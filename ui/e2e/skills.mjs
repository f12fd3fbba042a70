// The skill center's scenarios, run by run.mjs with its page helpers.
import { strict as assert } from 'node:assert';

const site = '/home/demo/projects/orvendale-site';
const root = '/home/demo/.orvendale/omp-home/skills';
const onProject = { durable: { version: 1, revision: 1, values: { 'orvendale-workspace': JSON.stringify(site) } } };

export async function skillScenarios({ scenario, openPage, tasksPage, startTask, calls, shot }) {
  const skillsPage = async (options = onProject, colorScheme = 'light') => {
    const page = await openPage(options, colorScheme);
    await page.getByRole('navigation').getByRole('button', { name: '技能', exact: true }).click();
    await page.locator('[data-testid=skill-row]').first().waitFor();
    return page;
  };
  const row = (page, name) => page.locator('[data-testid=skill-row]', { has: page.locator('.skill-name', { hasText: new RegExp(`^${name}`) }) });

  await scenario('skill center: grouped rows, an unreadable folder, types, switches off and on, a refused switch', async () => {
    const page = await skillsPage();
    const groups = await page.locator('.skill-group-title').allTextContents();
    assert.deepEqual(groups, ['内置 · 2', '市场 · 1', '个人 · 2', '项目 · 1', '无法读取 · 1']);
    const [list] = await calls(page, 'list_installed_skills');
    assert.deepEqual(list, { workspace: site });
    assert.match(await page.getByTestId('skill-errors').textContent(), /half-copied.*SKILL\.md 缺少 YAML 元数据区/);
    assert.equal(await row(page, 'code-review').getByTestId('skill-type').textContent(), '专家');
    assert.equal(await row(page, 'legacy-notes').getByTestId('skill-type').count(), 0, 'a personal skill without a marker has no type');
    // Project rows cannot be switched here.
    assert.ok(await row(page, 'site-deploy').getByRole('switch').isDisabled());
    await row(page, 'site-deploy').getByText('项目 Skill 随项目文件夹提供').waitFor();

    const market = row(page, 'weekly-report').getByRole('switch');
    await market.click();
    await page.waitForFunction(() => window.__mock.skillsDisabled.has('weekly-report'));
    assert.equal(await market.isChecked(), false);
    await market.click();
    await page.waitForFunction(() => !window.__mock.skillsDisabled.has('weekly-report'));
    assert.equal(await market.isChecked(), true);
    assert.deepEqual((await calls(page, 'set_installed_skill_enabled')).map((c) => c.enabled), [false, true]);
    assert.equal((await calls(page, 'set_installed_skill_enabled'))[0].path, `${root}/orvendale-market-sk_1001/SKILL.md`);

    // The core refuses a manifest stored as skill.md: the switch goes back and the core's text shows.
    const refused = row(page, 'legacy-notes');
    await refused.getByRole('switch').click();
    await refused.getByRole('alert').filter({ hasText: 'Skill 路径或名称无效' }).waitFor();
    assert.equal(await refused.getByRole('switch').isChecked(), true);
    await shot(page, '60-skills-list');
    await page.context().close();

    // Nothing installed, and a dark theme.
    const empty = await openPage({ skills: [], skillErrors: [] }, 'dark');
    await empty.getByRole('navigation').getByRole('button', { name: '技能', exact: true }).click();
    await empty.getByTestId('skills-empty').waitFor();
    await shot(empty, '61-skills-empty-dark');
    await empty.context().close();
  });

  await scenario('skill import: a folder and a .zip at once, the type asked, one success and one failure', async () => {
    const page = await skillsPage();
    await page.evaluate(() => { window.__mock.pick = '/home/demo/下载/meeting-notes'; window.__mock.installDelay = 1200; });
    await page.getByRole('button', { name: '导入 Skill' }).click();
    await page.getByRole('menuitem', { name: '从文件夹导入…' }).click();
    await page.getByRole('dialog').getByText('专家团队').click();
    await page.getByRole('dialog').getByRole('button', { name: '安装' }).click();
    // A second import while the first runs.
    await page.evaluate(() => { window.__mock.pick = '/home/demo/下载/empty-skill.zip'; });
    await page.getByRole('button', { name: '导入 Skill' }).click();
    await page.getByRole('menuitem', { name: '从 .zip 文件导入…' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '安装' }).click();
    await page.locator('.skill-import[data-state=running]').nth(1).waitFor();
    await shot(page, '62-skills-importing');
    await page.locator('.skill-import[data-state=done]', { hasText: '已导入 meeting-notes' }).waitFor();
    await page.locator('.skill-import[data-state=failed]', { hasText: '所选文件夹中没有 SKILL.md' }).waitFor();
    const dialogs = await calls(page, 'plugin:dialog|open');
    assert.equal(dialogs[0].options.directory, true);
    assert.deepEqual(dialogs[1].options.filters, [{ name: 'Skill 压缩包', extensions: ['zip'] }]);
    assert.deepEqual(await calls(page, 'install_skill'), [
      { sourcePath: '/home/demo/下载/meeting-notes', capabilityType: 'expert_team' },
      { sourcePath: '/home/demo/下载/empty-skill.zip', capabilityType: 'skill' },
    ]);
    const added = page.locator('.skill-row.selected');
    assert.match(await added.locator('.skill-name').textContent(), /^meeting-notes专家团队$/);
    await shot(page, '63-skills-imported');

    // A closed chooser installs nothing.
    await page.evaluate(() => { window.__mock.pick = null; });
    await page.getByRole('button', { name: '导入 Skill' }).click();
    await page.getByRole('menuitem', { name: '从文件夹导入…' }).click();
    await page.waitForTimeout(200);
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal((await calls(page, 'install_skill')).length, 2);
    await page.context().close();
  });

  await scenario('skill preflight: the package figures of a personal skill', async () => {
    const page = await skillsPage();
    await row(page, 'code-review').getByRole('button', { name: '投稿前检查' }).click();
    const figures = page.getByTestId('skill-preflight');
    await figures.getByTestId('preflight-sha').waitFor();
    assert.deepEqual(await calls(page, 'skill_market_preflight'), [{ sourcePath: `${root}/code-review` }]);
    assert.equal(await figures.getByTestId('preflight-files').textContent(), '3 个');
    assert.match(await figures.getByTestId('preflight-source').textContent(), /^\d+\.\d KB$/);
    assert.equal(await figures.getByTestId('preflight-sha').textContent(), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    assert.equal(await row(page, 'docx').getByRole('button', { name: '投稿前检查' }).count(), 0, 'only personal skills are checked');
    await shot(page, '64-skills-preflight');
    await page.context().close();
  });

  await scenario('skills an agent wrote: one installed from its card, one cancelled while it installs', async () => {
    const page = await tasksPage();
    await startTask(page, '写两个 Skill 放到 skills 文件夹里', { folder: site });
    const cards = page.getByTestId('generated-skill');
    await page.locator('.task-answer', { hasText: '写好了两个 Skill' }).waitFor();
    assert.equal(await cards.count(), 2, 'the README is no skill');
    await cards.nth(0).getByRole('button', { name: '安装为个人 Skill' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '安装' }).click();
    await cards.nth(0).getByText('已安装为个人 Skill：release-notes').waitFor();
    const [create] = await calls(page, 'pi_task_create');
    assert.deepEqual(await calls(page, 'install_generated_skill'), [
      { threadId: create.taskId, callId: 'call-write-1', relativePath: 'skills/release-notes', capabilityType: 'skill' },
    ]);

    await page.evaluate(() => { window.__mock.installDelay = 4000; });
    await cards.nth(1).getByRole('button', { name: '安装为个人 Skill' }).click();
    await page.getByRole('dialog').getByText('专家', { exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: '安装' }).click();
    await cards.nth(1).getByText('正在安装…').waitFor();
    await shot(page, '65-generated-skill-installing');
    await cards.nth(1).getByRole('button', { name: '取消' }).click();
    await cards.nth(1).getByRole('alert').filter({ hasText: 'Skill 安装已取消' }).waitFor();
    assert.deepEqual(await calls(page, 'cancel_generated_skill_install'), [{ threadId: create.taskId, callId: 'call-write-2' }]);
    assert.equal((await calls(page, 'install_generated_skill'))[1].relativePath, 'skills/changelog-check');
    await shot(page, '66-generated-skill-cards');
    await page.context().close();
  });

  await scenario('skill removal: a personal skill deleted and a marketplace one uninstalled, each after confirming', async () => {
    const page = await skillsPage();
    assert.equal(await row(page, 'docx').getByRole('button', { name: /删除|卸载/ }).count(), 0, 'built-in rows offer neither');
    assert.equal(await row(page, 'site-deploy').getByRole('button', { name: /删除|卸载/ }).count(), 0, 'project rows offer neither');
    await row(page, 'code-review').getByRole('button', { name: '删除' }).click();
    const dialog = page.getByRole('alertdialog');
    assert.match(await dialog.textContent(), /删除个人 Skill“code-review”/);
    await dialog.getByRole('button', { name: '取消' }).click();
    assert.equal((await calls(page, 'delete_personal_skill')).length, 0);
    await row(page, 'code-review').getByRole('button', { name: '删除' }).click();
    await shot(page, '67-skills-delete-confirm');
    await dialog.getByRole('button', { name: '删除' }).click();
    await row(page, 'code-review').waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'delete_personal_skill'), [{ path: `${root}/code-review/SKILL.md`, name: 'code-review' }]);
    await row(page, 'weekly-report').getByRole('button', { name: '卸载' }).click();
    await dialog.getByRole('button', { name: '卸载' }).click();
    await row(page, 'weekly-report').waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'uninstall_platform_skill'), [{ path: `${root}/orvendale-market-sk_1001/SKILL.md`, name: 'weekly-report', marketplaceId: 'sk_1001' }]);
    await page.context().close();
  });

  await scenario('marketplace: pages, a debounced search, install with progress, no 更新 to the same package, uninstall', async () => {
    const page = await skillsPage({ ...onProject, loggedIn: true });
    await page.getByRole('tab', { name: '市场' }).click();
    const cards = page.getByTestId('market-card');
    await cards.nth(19).waitFor();
    assert.equal(await cards.count(), 20);
    assert.equal(await page.getByTestId('pager').locator('span').textContent(), '第 1 / 2 页');
    await page.getByRole('button', { name: '下一页' }).click();
    await page.getByTestId('pager').getByText('第 2 / 2 页').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=market-card]').length === 5);
    let lists = await calls(page, 'skill_market_public_list');
    assert.deepEqual(lists.at(-1), { page: 2, limit: 20, search: '', viewer: true });

    // The words arrive in one input (keys typed one by one can be further apart than the pause on a busy machine).
    await page.getByLabel('搜索 Skill').fill('sql');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=market-card]').length === 1);
    lists = await calls(page, 'skill_market_public_list');
    assert.deepEqual(lists.filter((c) => c.search !== '').map((c) => [c.search, c.page]), [['sql', 1]], 'one request for the typed words, from page 1');
    const card = cards.first();
    await card.getByRole('button', { name: '安装' }).click();
    await card.getByText('正在下载并安装…').waitFor();
    await shot(page, '68-market-installing');
    await card.getByText('已安装', { exact: true }).last().waitFor();
    assert.deepEqual((await calls(page, 'install_marketplace_skill'))[0], { id: 'sk_1002', name: 'sql-helper', sha256: 'd'.repeat(64) });
    // The package just installed is the entry's own: nothing to update to.
    assert.ok(await card.getByRole('button', { name: '已是最新' }).isDisabled());
    assert.equal(await card.getByRole('button', { name: '更新' }).count(), 0);
    await shot(page, '69-market-up-to-date');
    await card.getByRole('button', { name: '卸载' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: '卸载' }).click();
    await card.getByRole('status').filter({ hasText: '已卸载' }).waitFor();
    assert.equal((await calls(page, 'uninstall_platform_skill'))[0].marketplaceId, 'sk_1002');
    await card.getByRole('button', { name: '卸载' }).waitFor({ state: 'detached' });
    await card.getByRole('button', { name: '安装' }).waitFor();

    // Signed out, the directory is asked for anonymously.
    const anonymous = await skillsPage();
    await anonymous.getByRole('tab', { name: '市场' }).click();
    await anonymous.getByTestId('market-card').first().waitFor();
    assert.equal((await calls(anonymous, 'skill_market_public_list'))[0].viewer, false);
    await anonymous.context().close();
    await page.context().close();
  });

  await scenario('submissions: a submit after the preflight, a withdrawal, an unpublish with a stale version', async () => {
    const page = await skillsPage({ ...onProject, loggedIn: true });
    await row(page, 'code-review').getByRole('button', { name: '投稿前检查' }).click();
    const form = page.getByTestId('submit-form');
    await form.waitFor();
    const send = form.getByRole('button', { name: '提交' });
    assert.equal(await form.getByLabel('上榜名称').inputValue(), 'code-review');
    await form.getByLabel('上榜名称').fill('代码审查助手');
    await form.getByLabel('推荐理由').fill('按清单审查代码');
    assert.equal(await page.getByTestId('submit-problem').textContent(), '推荐理由必须为 10～300 个字符');
    await form.getByLabel('推荐理由').fill('按清单审查代码改动，指出风险');
    assert.ok(await send.isDisabled(), 'not before the safety confirmation');
    await form.getByText('我确认这个 Skill 不含密钥、账号或客户隐私').click();
    await form.getByText('专家', { exact: true }).click();
    await form.getByLabel('专家简介').fill('十年后端经验');
    await shot(page, '70-submit-form');
    await send.click();
    await page.getByTestId('submit-done').waitFor();
    assert.deepEqual(await calls(page, 'skill_market_submit'), [{
      sourcePath: `${root}/code-review`, displayName: '代码审查助手', reason: '按清单审查代码改动，指出风险', confirmedSafe: true, capabilityType: 'expert', expertProfile: '十年后端经验',
    }]);

    await page.getByRole('tab', { name: '我的投稿' }).click();
    const rows = page.getByTestId('submission-row');
    await rows.nth(2).waitFor();
    assert.match(await rows.nth(2).textContent(), /代码审查助手已上架/);
    const old = rows.filter({ hasText: '旧助手' });
    await old.getByRole('button', { name: '撤回' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: '撤回' }).click();
    await old.getByTestId('submission-status').filter({ hasText: '已撤回' }).waitFor();
    assert.equal(await old.getByRole('button').count(), 0, 'a withdrawn submission offers nothing more');

    const first = rows.filter({ hasText: '代码审查清单' });
    await page.evaluate(() => { window.__mock.staleNext = true; });
    await first.getByRole('button', { name: '下架' }).click();
    await first.getByRole('alert').filter({ hasText: '申请已被修改，请刷新后重试' }).waitFor();
    await first.getByText('版本 4').waitFor();
    await shot(page, '71-submissions-stale');
    await first.getByRole('button', { name: '下架' }).click();
    await first.getByTestId('submission-status').filter({ hasText: '已下架' }).waitFor();
    assert.deepEqual((await calls(page, 'skill_market_unpublish')).map((c) => c.lockVersion), [3, 4]);
    await first.getByRole('button', { name: '重新上架' }).waitFor();

    // A resubmission starts from the personal skill of the same name, checked again, with the old texts.
    await first.getByRole('button', { name: '重新提交' }).click();
    const again = first.getByTestId('submit-form');
    await again.waitFor();
    await first.getByTestId('preflight-sha').waitFor();
    assert.equal(await again.getByLabel('上榜名称').inputValue(), '代码审查清单');
    assert.equal(await again.getByLabel('推荐理由').inputValue(), '按清单审查代码改动，指出风险和遗漏的测试');
    await again.getByText('我确认这个 Skill 不含密钥、账号或客户隐私').click();
    await again.getByRole('button', { name: '提交' }).click();
    await first.getByTestId('submit-done').waitFor();
    const [resubmit] = await calls(page, 'skill_market_resubmit');
    assert.equal(resubmit.submissionId, 'a1b2c3d4e5f6a1b2c3d4e5f6');
    assert.equal(resubmit.sourcePath, `${root}/code-review`);
    assert.equal(resubmit.capabilityType, 'expert');
    await page.context().close();
  });

  await scenario('connectors: DingTalk through a pending login to a profile, switched, unbound; GitHub tokens, switch, disconnect', async () => {
    const page = await openPage({ loggedIn: true });
    await page.getByRole('navigation').getByRole('button', { name: '连接器', exact: true }).click();
    const dingtalk = page.getByTestId('dingtalk');
    await dingtalk.getByRole('button', { name: '连接钉钉' }).click();
    await dingtalk.getByTestId('dingtalk-binding').waitFor();
    await shot(page, '72-dingtalk-pending');
    await dingtalk.getByTestId('dingtalk-account').filter({ hasText: '青松科技 · 林晓' }).waitFor({ timeout: 20000 });
    assert.equal(await dingtalk.getByTestId('dingtalk-binding').count(), 0);
    const polls = (await calls(page, 'dingtalk_dws_get')).length;
    await page.waitForTimeout(3500);
    assert.equal((await calls(page, 'dingtalk_dws_get')).length, polls, 'no more asks once bound');
    await dingtalk.getByLabel('钉钉账号').selectOption('corp-b');
    await dingtalk.getByTestId('dingtalk-account').filter({ hasText: '白杨设计 · 林晓' }).waitFor();
    assert.deepEqual(await calls(page, 'dingtalk_dws_select_profile'), [{ profile: 'corp-b' }]);
    await dingtalk.getByRole('button', { name: '断开' }).click();
    await dingtalk.getByRole('button', { name: '连接钉钉' }).waitFor();
    assert.equal(await dingtalk.getByTestId('dingtalk-account').count(), 0);

    const github = page.getByTestId('github');
    const token = github.getByLabel('GitHub Token');
    await token.fill('ghp_notTheRightToken_0123456789');
    await github.getByRole('button', { name: '连接', exact: true }).click();
    await github.getByRole('alert').filter({ hasText: 'GitHub Token 无效或没有访问权限' }).waitFor();
    assert.equal(await token.inputValue(), '');
    await token.fill('ghp_orvendaleDemoToken0123456789abcdef');
    await github.getByRole('button', { name: '连接', exact: true }).click();
    await github.getByTestId('github-account').filter({ hasText: 'Orvendale Demo · orvendale-demo' }).waitFor();
    assert.equal(await token.inputValue(), '');
    await shot(page, '73-connectors');
    await github.getByRole('switch').click();
    await page.waitForFunction(() => window.__mock.github.enabled === false);
    assert.equal(await github.getByRole('switch').isChecked(), false);
    await github.getByRole('button', { name: '断开连接' }).click();
    await github.getByRole('button', { name: '断开连接' }).waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'github_plugin_set_enabled')), [{ enabled: false }]);
    assert.equal((await calls(page, 'github_plugin_disconnect')).length, 1);

    // A pending login's polling ends with the page.
    await dingtalk.getByRole('button', { name: '连接钉钉' }).click();
    await dingtalk.getByTestId('dingtalk-binding').waitFor();
    await page.getByRole('navigation').getByRole('button', { name: '技能', exact: true }).click();
    const asked = (await calls(page, 'dingtalk_dws_get')).length;
    await page.waitForTimeout(4000);
    assert.equal((await calls(page, 'dingtalk_dws_get')).length, asked, 'no asks after the page closed');
    await page.context().close();

    const missing = await openPage({ dwsInstalled: false }, 'dark');
    await missing.getByRole('navigation').getByRole('button', { name: '连接器', exact: true }).click();
    await missing.getByTestId('dingtalk-missing').waitFor();
    await shot(missing, '74-connectors-dark-missing');
    await missing.context().close();
  });
}
