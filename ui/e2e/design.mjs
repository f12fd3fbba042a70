// The design studio's scenarios: design images, storyboards and video tasks against the mocked core. The Ark
// service's addresses (https://ark-design.example.test/...) and pasted references are answered by the browser
// context's routes with a picture and a short WebM made here with ffmpeg.
import { strict as assert } from 'node:assert';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const picture = `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="400" viewBox="0 0 640 400">
<defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#f6c28b"/><stop offset="1" stop-color="#5b7fa6"/></linearGradient></defs>
<rect width="640" height="400" fill="url(#sky)"/><rect y="290" width="640" height="110" fill="#2f4f6b"/>
<rect x="440" y="150" width="34" height="150" fill="#f4f1ea"/><polygon points="430,150 484,150 457,118" fill="#b3362b"/>
<circle cx="140" cy="120" r="38" fill="#fff3d6"/></svg>`;

function makeMedia() {
  const folder = mkdtempSync(join(tmpdir(), 'orv-design-e2e-'));
  try {
    const png = join(folder, 'ref.png');
    const webm = join(folder, 'clip.webm');
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=96x96', '-frames:v', '1', png]);
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=10', '-t', '1', '-c:v', 'libvpx', '-b:v', '200k', webm]);
    return { png: readFileSync(png), webm: readFileSync(webm) };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

async function routeArk(page, media) {
  await page.context().route(/^https:\/\/(ark-design|refs)\.example\.test\//, (route) => {
    const url = route.request().url();
    if (url.endsWith('.webm')) return route.fulfill({ status: 200, contentType: 'video/webm', body: media.webm });
    if (url.endsWith('.png')) return route.fulfill({ status: 200, contentType: 'image/png', body: media.png });
    // The service's storage lets other origins read its pictures, so a copy can be saved from the page.
    return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: picture, headers: { 'Access-Control-Allow-Origin': '*' } });
  });
}

export async function designScenarios({ scenario, openPage, calls, calledAt, checkHeldAt, shot }) {
  let media = null;
  const open = async (options = {}, colorScheme = 'light', beforeLoad = null) => {
    media ??= makeMedia();
    const page = await openPage({ loggedIn: true, ...options }, colorScheme, async (p) => {
      await routeArk(p, media);
      if (beforeLoad) await beforeLoad(p);
    });
    await page.getByRole('button', { name: '设计', exact: true }).click();
    await page.getByTestId('design').waitFor();
    return page;
  };
  const files = (page, testId, list) => page.getByTestId(`${testId}-file`).setInputFiles(list);
  // A slider moved as a user moves it: the native value setter, then an input event (React takes up neither a
  // plain assignment nor Playwright's fill twice in a row).
  const duration = (page, seconds) =>
    page.getByLabel('时长（秒）').evaluate((input, value) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, String(value));
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }, seconds);
  const log = (page) => page.evaluate(() => window.__mock.log.filter((l) => l.startsWith('invoke design_')));

  await scenario('design studio: design image with a data-URL and an https reference', async () => {
    const page = await open();
    await page.evaluate(() => (window.__mock.design.delay = 400));
    // The core's own text for an empty description, as it stands.
    await page.getByRole('button', { name: '生成', exact: true }).click();
    assert.equal(await page.getByTestId('image-error').textContent(), '画面描述不能为空');

    await page.getByLabel('画面模型').selectOption('seedream-5-0-260128');
    await page.getByLabel('画面描述').fill('  黄昏的海边灯塔，暖色天空，电影感构图  ');
    await page.locator('.design-count').filter({ hasText: '18 / 12,000' }).waitFor();
    await files(page, 'image-references', { name: '参考-构图.png', mimeType: 'image/png', buffer: media.png });
    await page.getByLabel('参考图地址').fill('http://refs.example.test/mood.jpg');
    await page.getByRole('button', { name: '添加地址' }).click();
    await page.getByText('请粘贴以 https:// 开头的图片地址').waitFor();
    await page.getByLabel('参考图地址').fill('https://refs.example.test/mood.jpg');
    await page.getByLabel('参考图地址').press('Enter');
    await page.getByText('参考图（2/9）').waitFor();

    await page.getByRole('button', { name: '生成', exact: true }).click();
    assert.equal(await page.getByRole('button', { name: '正在生成…' }).isDisabled(), true, 'disabled while the call runs');
    await page.getByTestId('image-result').locator('img').waitFor();
    const [, request] = await calls(page, 'design_image_generate');
    assert.equal(request.model, 'seedream-5-0-260128');
    assert.equal(request.prompt, '  黄昏的海边灯塔，暖色天空，电影感构图  ', 'the core trims the description');
    assert.equal(request.referenceImages.length, 2);
    assert.match(request.referenceImages[0], /^data:image\/png;base64,iVBORw0KGgo/);
    assert.equal(request.referenceImages[1], 'https://refs.example.test/mood.jpg');
    const src = await page.getByTestId('image-result').locator('img').getAttribute('src');
    assert.equal(src, 'https://ark-design.example.test/generated/1.svg');
    await page.waitForFunction(() => document.querySelector('[data-testid=image-result] img')?.naturalWidth > 0);
    await page.getByRole('button', { name: '在浏览器中打开' }).click();
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'open_external_url'));
    assert.deepEqual(await calls(page, 'open_external_url'), [{ url: src }]);
    // Shown at a usable size whatever size the service answers, enlarged on a click, a copy saved as PNG.
    const shown = await page.getByTestId('image-result').locator('img').evaluate((img) => img.getBoundingClientRect().width);
    assert.ok(shown >= 300, `shown ${shown} px wide`);
    await page.getByTestId('image-result').getByRole('button', { name: '保存副本' }).click();
    await page.getByTestId('image-result').getByRole('status').filter({ hasText: '已保存到 /home/demo/图片/猫.png' }).waitFor();
    const [copy] = await page.evaluate(() => window.__mock.savedCopies);
    assert.match(copy.imageDataUrl, /^data:image\/png;base64,/);
    await page.getByTestId('image-result').getByRole('button', { name: '放大' }).click();
    await page.getByTestId('lightbox-image').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('lightbox-image').waitFor({ state: 'detached' });
    await shot(page, '60-design-image');
    await page.getByRole('radio', { name: '深色' }).click();
    await shot(page, '61-design-image-dark');
    await page.context().close();
  });

  await scenario('design studio: a storyboard becomes the video description, cut at 2,000 characters', async () => {
    const page = await open();
    await page.getByRole('tab', { name: '分镜' }).click();
    await page.getByLabel('创作描述').fill('守塔人的一天：清晨点灯，傍晚归来');
    await page.getByRole('button', { name: '生成分镜' }).click();
    await page.getByTestId('storyboard').locator('h2', { hasText: '分镜脚本' }).waitFor();
    assert.equal(await page.getByTestId('storyboard-model').textContent(), '由 glm-5.2 生成');
    assert.equal(await page.getByTestId('storyboard').locator('[onerror]').count(), 0, 'the storyboard is sanitized');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await shot(page, '62-design-storyboard');

    await page.getByRole('button', { name: '用作视频描述' }).click();
    const prompt = await page.getByLabel('视频描述').inputValue();
    assert.match(prompt, /^## 分镜脚本\n\n\*\*主题\*\*：守塔人的一天/);
    assert.equal(await page.getByTestId('video-cut-note').count(), 0, 'a short storyboard is taken whole');

    // A long storyboard: 2,000 characters are taken and the cut is said.
    await page.evaluate(() => (window.__mock.design.storyboard = '镜头'.repeat(1200) + '🎬'.repeat(100)));
    await page.getByRole('tab', { name: '分镜' }).click();
    await page.getByRole('button', { name: '生成分镜' }).click();
    await page.getByTestId('storyboard').filter({ hasText: '🎬' }).waitFor();
    await page.getByRole('button', { name: '用作视频描述' }).click();
    const cut = await page.getByLabel('视频描述').inputValue();
    assert.equal(Array.from(cut).length, 2000);
    assert.equal(cut, '镜头'.repeat(1000));
    assert.equal(await page.getByTestId('video-cut-note').textContent(), '分镜较长，已截取前 2000 个字符（省略了 500 个字符）');
    await page.locator('.design-count').filter({ hasText: '2,000 / 2,000' }).waitFor();
    await shot(page, '63-design-storyboard-to-video');
    await page.context().close();
  });

  await scenario('design studio: a video task from upload to succeeded, polled on fake timers, kept across views', async () => {
    const page = await open({}, 'light', (p) => p.clock.install());
    await page.getByRole('tab', { name: '视频' }).click();
    await page.getByLabel('视频模型').selectOption('doubao-seedance-2-5-260628');
    await duration(page, 24);
    await page.getByRole('radio', { name: '9:16' }).click();
    await page.getByLabel('分辨率').selectOption('1080p');
    await page.getByLabel('视频描述').fill('灯塔的灯缓缓亮起，镜头从海面推近');
    await files(page, 'video-references', { name: '灯塔.png', mimeType: 'image/png', buffer: media.png });
    await page.getByLabel('参考图地址').fill('https://refs.example.test/sea.png');
    await page.getByRole('button', { name: '添加地址' }).click();
    // Seedance 2.0 takes at most 15 s: switching clamps the duration.
    await page.getByLabel('视频模型').selectOption('doubao-seedance-2-0-260128');
    assert.equal(await page.getByTestId('duration-value').textContent(), '15 秒');
    await page.getByLabel('视频模型').selectOption('doubao-seedance-2-5-260628');
    await duration(page, 24);
    assert.equal(await page.getByTestId('duration-value').textContent(), '24 秒');

    await page.getByRole('button', { name: '生成视频' }).click();
    const card = page.getByTestId('video-task');
    await card.waitFor();
    assert.deepEqual(await log(page), ['invoke design_reference_upload', 'invoke design_video_create']);
    const [upload] = await calls(page, 'design_reference_upload');
    assert.match(upload.dataUrl, /^data:image\/png;base64,/);
    const [create] = await calls(page, 'design_video_create');
    assert.equal(create.model, 'doubao-seedance-2-5-260628');
    assert.equal(create.duration, 24);
    assert.equal(create.ratio, '9:16');
    assert.equal(create.resolution, '1080p');
    assert.match(create.referenceImages[0], /^https:\/\/orvendale-demo\.tos-cn-shanghai\.volces\.com\/orvendale\/design-references\/[0-9a-f-]{36}\.png\?/);
    assert.equal(create.referenceImages[1], 'https://refs.example.test/sea.png');
    await page.locator('.design-reference[data-state=done]').waitFor();
    assert.equal(await card.getByTestId('video-status').textContent(), '排队中');
    const taskId = await card.getAttribute('data-task');
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('orv.designVideoTasks')).map((t) => t.taskId)), [taskId]);
    await shot(page, '64-design-video-queued');

    // No query before 5 s; then one query per 5 s until it succeeds.
    await checkHeldAt(page, await calledAt(page, 'design_video_create'), 4000, async () =>
      assert.equal((await calls(page, 'design_video_query')).length, 0));
    await page.clock.fastForward(1500);
    await card.getByTestId('video-status').filter({ hasText: '生成中' }).waitFor();
    // The card survives another view.
    await page.getByRole('button', { name: '对话', exact: true }).click();
    await page.getByLabel('消息').waitFor();
    await page.getByRole('button', { name: '设计', exact: true }).click();
    await page.getByTestId('video-task').getByTestId('video-status').filter({ hasText: '生成中' }).waitFor();
    await page.clock.fastForward(5000);
    await page.getByTestId('video-task').getByTestId('video-status').filter({ hasText: '已完成' }).waitFor();
    assert.equal((await calls(page, 'design_video_query')).length, 2);
    const video = page.getByTestId('video-player');
    assert.equal(await video.getAttribute('src'), `https://ark-design.example.test/videos/${taskId}.webm`);
    await page.waitForFunction(() => document.querySelector('[data-testid=video-player]')?.readyState >= 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('orv.designVideoTasks')), null, 'a finished task is not resumed');
    // Finished: no more queries, however long.
    await page.clock.fastForward(120000);
    assert.equal((await calls(page, 'design_video_query')).length, 2);
    assert.equal(await page.getByTestId('video-task').getByRole('button', { name: '取消' }).count(), 0);
    await page.getByTestId('video-task').getByRole('button', { name: '在浏览器中打开' }).click();
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'open_external_url'));
    await shot(page, '65-design-video-succeeded');
    await page.context().close();
  });

  await scenario('design studio: an unfinished video task is followed again after a restart', async () => {
    const page = await open({ designVideos: { 'cgt-resumed-0001': 'running' } }, 'dark');
    await page.evaluate(() => localStorage.setItem('orv.designVideoTasks', JSON.stringify([{ taskId: 'cgt-resumed-0001', model: 'doubao-seedance-2-0-fast-260128', prompt: '夜色中的港口', createdAt: 1 }])));
    await page.reload();
    await page.getByRole('button', { name: '设计', exact: true }).click();
    await page.getByRole('tab', { name: '视频' }).click();
    const card = page.getByTestId('video-task');
    await card.getByTestId('video-status').filter({ hasText: '已完成' }).waitFor();
    assert.equal(await card.getAttribute('data-task'), 'cgt-resumed-0001');
    await card.getByText('Seedance 2.0 Fast').waitFor();
    await card.getByText('夜色中的港口').waitFor();
    await page.waitForFunction(() => document.querySelector('[data-testid=video-player]')?.readyState >= 1);
    await shot(page, '66-design-video-resumed-dark');
    await page.context().close();
  });

  await scenario('design studio: a cancel the service does not confirm, then one it does', async () => {
    const page = await open({}, 'light', (p) => p.clock.install());
    await page.getByRole('tab', { name: '视频' }).click();
    await page.getByLabel('视频描述').fill('雨夜街头，霓虹倒影');
    await page.evaluate(() => (window.__mock.design.cancelConfirms = false));
    await page.getByRole('button', { name: '生成视频' }).click();
    const card = page.getByTestId('video-task');
    await card.waitFor();
    await card.getByRole('button', { name: '取消' }).click();
    assert.equal(await card.getByTestId('video-cancel-note').textContent(), '未能确认取消');
    assert.equal(await card.getByTestId('video-status').textContent(), '排队中');
    await shot(page, '67-design-cancel-unconfirmed');
    // Still followed.
    await page.clock.fastForward(5500);
    await card.getByTestId('video-status').filter({ hasText: '生成中' }).waitFor();
    await page.evaluate(() => (window.__mock.design.cancelConfirms = true));
    await card.getByRole('button', { name: '取消' }).click();
    await card.getByTestId('video-status').filter({ hasText: '已取消' }).waitFor();
    assert.equal(await card.getByTestId('video-cancel-note').count(), 0);
    const queries = (await calls(page, 'design_video_query')).length;
    await page.clock.fastForward(60000);
    assert.equal((await calls(page, 'design_video_query')).length, queries, 'no query after the cancel');
    await card.getByRole('button', { name: '移除任务卡片' }).click();
    assert.equal(await page.getByTestId('video-task').count(), 0);
    await page.context().close();
  });

  await scenario('design studio: an upload failure blocks the video task and names the picture', async () => {
    const page = await open();
    await page.evaluate(() => (window.__mock.design.delay = 300));
    await page.getByRole('tab', { name: '视频' }).click();
    await page.getByLabel('视频描述').fill('森林里的晨光');
    await files(page, 'video-references', [
      { name: '晨光.png', mimeType: 'image/png', buffer: media.png },
      { name: '损坏.png', mimeType: 'image/png', buffer: Buffer.from('not really a picture') },
    ]);
    await page.getByRole('button', { name: '生成视频' }).click();
    assert.equal(await page.getByRole('button', { name: '正在提交…' }).isDisabled(), true);
    await page.locator('.design-reference [role=progressbar]').first().waitFor();
    await shot(page, '68-design-uploading');
    await page.getByTestId('video-error').waitFor();
    assert.equal(await page.getByTestId('video-error').textContent(), '参考图「损坏.png」上传失败：图片文件内容无效');
    const states = await page.locator('.design-reference').evaluateAll((items) => items.map((item) => item.dataset.state));
    assert.deepEqual(states, ['done', 'failed']);
    await page.locator('.design-reference[data-state=failed]').getByText('图片文件内容无效').waitFor();
    assert.equal((await calls(page, 'design_video_create')).length, 0, 'no task without every reference');
    assert.equal(await page.getByTestId('video-task').count(), 0);
    await shot(page, '69-design-upload-failed');
    await page.context().close();
  });
}
