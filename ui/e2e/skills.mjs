// The skill center's scenarios, run by run.mjs with its page helpers.
import { strict as assert } from 'node:assert';

const site = '/home/demo/projects/orvendale-site';
const root = '/home/demo/.local/share/orvendale/omp-home/skills';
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
    await page.evaluate(() => { window.__mock.dialogAnswer = '/home/demo/下载/meeting-notes'; window.__mock.installDelay = 1200; });
    await page.getByRole('button', { name: '导入 Skill' }).click();
    await page.getByRole('menuitem', { name: '从文件夹导入…' }).click();
    await page.getByRole('dialog').getByText('专家团队').click();
    await page.getByRole('dialog').getByRole('button', { name: '安装' }).click();
    // A second import while the first runs.
    await page.evaluate(() => { window.__mock.dialogAnswer = '/home/demo/下载/empty-skill.zip'; });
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
    await page.evaluate(() => { window.__mock.dialogAnswer = null; });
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
}
