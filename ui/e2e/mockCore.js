// Plays the core in the browser: the same `window.__ORVENDALE__` object the program injects, with
// scripted replies and events. Tests steer it through `window.__mock`.
(() => {
  const options = JSON.parse(document.currentScript?.dataset?.options || 'null') || window.__mockOptions || {};
  const handlers = new Map();
  let nextId = 1;
  const mock = {
    calls: [],
    log: [],
    loggedIn: !!options.loggedIn,
    savedLogin: { username: 'demo', passwordSaved: false },
    storeDamaged: !!options.storeDamaged,
    checkedIn: false,
    points: 1000,
    slow: false,
    targets: ['/home/demo/projects/orvendale-site', '/home/demo/文档/季度报告'],
    emit(name, payload) {
      for (const [id, handler] of handlers.get(name) || []) handler({ event: name, id, payload });
    },
  };
  window.__mock = mock;

  const status = () =>
    mock.loggedIn
      ? { baseUrl: 'http://127.0.0.1:9/v1', configured: true, billingAuthenticated: true, username: '演示用户', points: mock.points, expiresAt: '2027-12-17 13:00:00', avatarUrl: null, identities: null }
      : { baseUrl: '', configured: false, billingAuthenticated: false, username: null, points: null, expiresAt: null, avatarUrl: null, identities: null };
  const doc = (data) => ({ success: true, data });
  const later = (ms, fn) => setTimeout(fn, ms);

  const answer = [
    '下面是一个**批量重命名**图片的脚本：\n\n',
    '```python\nimport os\n\nfor i, name in enumerate(sorted(os.listdir("."))):\n',
    '    if name.endswith(".png"):\n        os.rename(name, f"image_{i:03}.png")\n```\n\n',
    '运行前请先备份文件夹。<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>',
    '[说明文档](https://example.com/docs)',
  ];

  function streamAnswer(requestId, pieces, gap) {
    let offset = 0;
    const events = pieces.map((delta) => {
      const event = { requestId, type: 'delta', delta, offset, error: null, usage: null };
      offset += delta.length;
      return event;
    });
    let at = 0;
    for (const event of events) later((at += gap), () => !mock.cancelled?.has(requestId) && mock.emit('chat-event', event));
    later((at += gap), () => mock.emit('chat-event', { requestId, type: 'complete', delta: null, offset: null, error: null, usage: { output_tokens: 42 } }));
  }

  const commands = {
    provider_get: () => status(),
    provider_saved_login: () => {
      if (mock.storeDamaged) throw '本机登录状态已损坏，请重新登录';
      return mock.savedLogin;
    },
    provider_reset_damaged_credentials: (args) => {
      if (args.confirmed !== true) throw '请先确认重置本机登录存储';
      mock.storeDamaged = false;
      mock.savedLogin = { username: null, passwordSaved: false };
      return null;
    },
    provider_login_password: ({ input }) => {
      if (!input || typeof input.deviceUuid !== 'string' || input.deviceUuid === '') throw '设备标识必须是 1-128 字符';
      if (input.username.trim() !== 'demo' || input.password !== 'orvendale-demo') throw '账号或密码错误';
      mock.loggedIn = true;
      return status();
    },
    provider_logout: () => {
      mock.loggedIn = false;
      return null;
    },
    provider_logout_all: () => {
      mock.loggedIn = false;
      return null;
    },
    billing_points: () => doc({ points: mock.points, expiresAt: '2027-12-17 13:00:00' }),
    billing_check_in_status: () => doc({ today: '2026-12-17', checkedInToday: mock.checkedIn, streakDays: mock.checkedIn ? 4 : 3, rewardPoints: 20, points: mock.points }),
    billing_check_in_claim: () => {
      if (mock.checkedIn) throw '签到领取：今天已经签到过了';
      mock.checkedIn = true;
      mock.points += 20;
      return doc({ today: '2026-12-17', checkedInToday: true, streakDays: 4, rewardPoints: 20, points: mock.points, claimedPoints: 20 });
    },
    billing_points_ledger: () =>
      doc({
        items: [
          ...(mock.checkedIn ? [{ id: 'l3', change: 20, balance: mock.points, reason: '每日签到', createdAt: '2026-12-17 13:02:11' }] : []),
          { id: 'l2', change: -12.5, balance: 1000, reason: '对话消耗 · GPT-5.2', createdAt: '2026-12-16 21:40:03' },
          { id: 'l1', change: 1012.5, balance: 1012.5, reason: '新用户注册赠送', createdAt: '2026-12-14 09:12:45' },
        ],
        page: 1, pageSize: 20, total: 3,
      }),
    billing_summary: () =>
      doc({ range: '30d', days: 30, requests: 38, inputTokens: 152340, outputTokens: 48211, points: 12.5,
        byModel: [
          { model: 'gpt-5.2', requests: 30, inputTokens: 140000, outputTokens: 41000, points: 10.25 },
          { model: 'claude-sonnet-4-5', requests: 8, inputTokens: 12340, outputTokens: 7211, points: 2.25 },
        ] }),
    chat_stream: (args) => {
      for (const key of ['requestId', 'model', 'effort', 'messages', 'webSearch', 'fastMode']) {
        if (!(key in args)) throw `invalid args \`${key}\` for command \`chat_stream\``;
      }
      if (!mock.loggedIn) throw '请先登录私有 API';
      const { requestId } = args;
      if (mock.slow) {
        streamAnswer(requestId, ['这是一个很长的回答，', '会一段一段地出现，', '直到你点击停止。', '这一段不应出现。', '这一段也不应出现。'], 400);
      } else {
        later(60, () => mock.emit('chat-event', { requestId, type: 'retry', attempt: 2, maxAttempts: 5, delayMs: 440, error: '模型服务繁忙，请稍后重试' }));
        later(900, () => streamAnswer(requestId, answer, 120));
      }
      return null;
    },
    chat_cancel: ({ requestId }) => {
      mock.cancelled = mock.cancelled || new Set();
      mock.cancelled.add(requestId);
      return true;
    },
    sync_app_appearance: () => null,
    take_pending_open_targets: () => mock.targets.splice(0),
    open_in_file_manager: () => null,
    open_external_url: () => null,
    dingtalk_oauth_start: () => ({ authorizeUrl: 'https://login.example.test/authorize', mode: 'login' }),
    dingtalk_oauth_cancel: () => null,
  };

  Object.defineProperty(window, '__ORVENDALE__', {
    value: Object.freeze({
      invoke(name, args) {
        const body = args === undefined || args === null ? {} : args;
        mock.calls.push({ name, args: JSON.parse(JSON.stringify(body)) });
        mock.log.push(`invoke ${name}`);
        return new Promise((resolve, reject) => {
          setTimeout(() => {
            const command = commands[name];
            if (!command) return reject(`Command ${name} not found`);
            try {
              resolve(command(body));
            } catch (error) {
              reject(error);
            }
          }, 30);
        });
      },
      listen(name, handler) {
        mock.log.push(`listen ${name}`);
        const id = nextId++;
        if (!handlers.has(name)) handlers.set(name, new Map());
        handlers.get(name).set(id, handler);
        return id;
      },
      unlisten(name, id) {
        mock.log.push(`unlisten ${name}`);
        handlers.get(name)?.delete(id);
      },
    }),
  });
})();
