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

  // Agent tasks: each prompt replays a recorded runtime stream, chosen by a word in the prompt. Events
  // reach the page as the core emits them: the runtime's line under `payload`, the process generation
  // as `connectionId`; the core's own events (stderr, exit, protocol and watchdog errors) carry no sequence.
  mock.tasks = new Map();
  mock.eventGap = options.eventGap ?? 60;
  function taskEmitter(taskId) {
    const task = mock.tasks.get(taskId);
    const turn = task.turn;
    let at = 0;
    const send = (payload) => {
      const generation = task.generation;
      later((at += mock.eventGap), () => {
        if (task.closed || task.generation !== generation || task.turn !== turn) return;
        const line = JSON.parse(JSON.stringify(payload));
        if (line.event && typeof line.event === 'object' && !('connectionId' in line.event)) line.event.connectionId = generation;
        mock.emit('pi-task-event', { connectionId: generation, payload: line, protocolVersion: 1, taskId });
      });
    };
    return {
      event: (event) => send({ event, sequence: ++task.sequence, taskId }),
      // An event sent again with the sequence it already had: the interface must not show it twice.
      repeat: (event) => send({ event, sequence: task.sequence, taskId }),
      core: (event) => send({ event }),
      reply: (command, id, body) => send({ command, id, requestId: id, taskId, ...body }),
      wait: (ms) => (at += ms),
    };
  }
  // A task window: the task runs in the core already (the one core serves every window).
  const thread = new URLSearchParams(location.search).get('thread');
  if (thread) mock.tasks.set(thread, { id: thread, generation: 1, sequence: 1000, turn: 0, closed: false, onToolResult: null });
  const text = (delta, index = 0) => ({ type: 'message_update', role: 'assistant', update: { type: 'text_delta', contentIndex: index, delta } });
  const assistant = (content, stopReason = 'stop') => ({ role: 'assistant', content, stopReason });
  function streamReply(out, pieces) {
    out.event({ type: 'message_start', message: assistant([]) });
    for (const piece of pieces) out.event(text(piece));
    out.event({ type: 'message_end', message: assistant([{ type: 'text', text: pieces.join('') }]) });
  }
  function settle(out, requestId, stopReason = 'stop') {
    out.event({ type: 'turn_end', stopReason, toolResults: 0 });
    out.event({ type: 'agent_end', stopReason, errorMessage: null });
    out.event({ type: 'agent_settled', requestId, reason: 'completed', stopReason, errorMessage: null, sessionFile: '/home/demo/.orvendale/omp-home/sessions/s.jsonl', sessionId: 'sess-1' });
  }
  const scripts = {
    read(out, id) {
      out.event({ type: 'agent_start' });
      out.event({ type: 'turn_start' });
      out.event({ type: 'message_start', message: assistant([]) });
      out.event({ type: 'message_update', role: 'assistant', update: { type: 'thinking_delta', contentIndex: 0, delta: '用户想知道 notes.txt 的内容，' } });
      out.event({ type: 'message_update', role: 'assistant', update: { type: 'thinking_delta', contentIndex: 0, delta: '先用 read 工具读取它。' } });
      out.event(text('我先读一下这个文件。', 1));
      out.repeat(text('我先读一下这个文件。', 1));
      out.core({ type: 'runtime_stderr', message: '(node:4242) ExperimentalWarning: VM Modules is an experimental feature' });
      out.event({ type: 'message_update', role: 'assistant', update: { type: 'toolcall_end', contentIndex: 2, toolCall: { id: 'call-read-1', name: 'read', arguments: { path: 'notes.txt' } } } });
      out.event({ type: 'message_end', message: assistant([
        { type: 'thinking', thinking: '用户想知道 notes.txt 的内容，先用 read 工具读取它。' },
        { type: 'text', text: '我先读一下这个文件。' },
        { type: 'toolCall', id: 'call-read-1', name: 'read', arguments: { path: 'notes.txt' } },
      ], 'toolUse') });
      out.event({ type: 'tool_execution_start', toolCallId: 'call-read-1', toolName: 'read', args: { path: 'notes.txt' } });
      out.wait(300);
      out.event({ type: 'tool_execution_end', toolCallId: 'call-read-1', toolName: 'read', isError: false, result: { content: [{ type: 'text', text: '项目暗号：青松\n构建命令：cmake --preset dev\n负责人：林晓' }], details: null } });
      out.event({ type: 'turn_end', stopReason: 'toolUse', toolResults: 1 });
      out.event({ type: 'turn_start' });
      streamReply(out, ['`notes.txt` 里记了三件事：\n\n', '- **项目暗号**：青松\n', '- **构建命令**：`cmake --preset dev`\n', '- **负责人**：林晓\n']);
      settle(out, id);
    },
    ask(out, id, task) {
      out.event({ type: 'agent_start' });
      streamReply(out, ['有两个做法，我需要你选一个。']);
      out.event({ type: 'user_input_request', toolCallId: 'call-ask-1', toolName: 'request_user_input', arguments: { question: '缓存放在内存里还是磁盘上？', options: ['内存', '磁盘'] } });
      task.onToolResult = (toolCallId, result) => {
        const next = taskEmitter(task.id);
        next.reply('tool_result', `tool-result:${task.id}:${toolCallId}`, { result: { accepted: true } });
        if (toolCallId === 'call-ask-1') {
          streamReply(next, [`好的，用${typeof result === 'string' ? result : '你选的方式'}。清理旧缓存之前需要你批准。`]);
          next.event({ type: 'host_tool_call', toolCallId: 'call-approve-1', toolName: 'approval_request', arguments: { action: 'rm -rf build/cache', reason: '旧缓存格式不兼容' } });
        } else {
          next.event({ type: 'tool_execution_start', toolCallId: 'call-bash-1', toolName: 'bash', args: { command: 'rm -rf build/cache' } });
          next.event({ type: 'tool_execution_end', toolCallId: 'call-bash-1', toolName: 'bash', isError: false, result: { content: [{ type: 'text', text: '' }] } });
          streamReply(next, ['旧缓存已清理，新的缓存会放在', typeof result === 'object' && result?.approved ? '磁盘上。' : '内存里。']);
          settle(next, id);
        }
      };
    },
    retry(out, id) {
      out.event({ type: 'agent_start' });
      out.event({ type: 'auto_retry_start', attempt: 1, maxAttempts: 2, delayMs: 2000, errorMessage: '502 Bad Gateway' });
      out.wait(600);
      out.event({ type: 'auto_retry_end', success: true, attempt: 1, finalError: null });
      out.event({ type: 'message_start', message: assistant([]) });
      for (const piece of ['这是一个很长的计划，', '会一步一步写出来，', '直到你停止它。']) out.event(text(piece));
      out.wait(30000);
      out.event(text('这一段不应出现。'));
    },
    protocol(out) {
      out.event({ type: 'agent_start' });
      out.event(text('正在分析'));
      out.core({ type: 'runtime_error', phase: 'protocol', terminalCandidate: true, message: 'Pi Runtime sequence 非递增：7 <= 7' });
    },
    watchdog(out) {
      out.event({ type: 'agent_start' });
      out.event({ type: 'tool_execution_start', toolCallId: 'call-bash-9', toolName: 'bash', args: { command: 'npm test -- --watch' } });
      out.core({ type: 'runtime_error', phase: 'watchdog', terminalCandidate: true, message: 'Pi Worker 超过阶段期限无可信进展，已终止' });
    },
    exit(out) {
      out.event({ type: 'agent_start' });
      out.core({ type: 'runtime_stderr', message: 'FATAL ERROR: Reached heap limit Allocation failed - JavaScript heap out of memory' });
      out.core({ type: 'runtime_exit', message: 'Pi Runtime 输出通道已关闭' });
    },
    silent() {},
    // The computer-use look: its picture stored as a blob, and a second one whose blob is gone.
    look(out, id) {
      out.event({ type: 'agent_start' });
      out.event({ type: 'tool_execution_start', toolCallId: 'call-look-1', toolName: 'look', args: { rootRef: '@w2' } });
      out.wait(200);
      out.event({
        type: 'tool_execution_end', toolCallId: 'call-look-1', toolName: 'look', isError: false,
        result: {
          content: [
            { type: 'text', text: '{"lookId":"look-1","outline":{"ref":"@w2","title":"计算器"}}' },
            { type: 'image', data: `blob:sha256:${'c'.repeat(64)}`, mimeType: 'image/png' },
            { type: 'image', data: `blob:sha256:${'d'.repeat(64)}`, mimeType: 'image/png' },
          ],
          details: { command: 'look' },
        },
      });
      streamReply(out, ['窗口里是一个计算器。']);
      settle(out, id);
    },
  };
  const scriptFor = (text) =>
    /问我/.test(text) ? 'ask' : /重试/.test(text) ? 'retry' : /协议/.test(text) ? 'protocol' : /卡住/.test(text) ? 'watchdog'
      : /退出/.test(text) ? 'exit' : /沉默/.test(text) ? 'silent' : /窗口/.test(text) ? 'look' : 'read';

  // Past task sessions in the agent home, as `pi_session_list` summarises them (newest first).
  const sessionsDir = '/home/demo/.orvendale/omp-home/sessions';
  // `updatedAt`: the file's last-write time in whole seconds.
  const hour = 3600;
  const nowS = Math.floor(Date.now() / 1000);
  mock.folders = new Set(['/home/demo/projects/orvendale-site', '/home/demo/文档/季度报告']);
  mock.sessions = options.sessions ?? [
    { id: 'task-release', sessionId: 'sess-release', name: '发布说明', preview: '根据最近的提交整理一份发布说明', cwd: '/home/demo/projects/orvendale-site', updatedAt: nowS - 0.5 * hour, path: `${sessionsDir}/--home-demo-projects-orvendale-site--/2026-12-17T10-00-00-000Z_sess-release.jsonl` },
    { id: 'task-report', sessionId: 'sess-report', name: null, preview: '把季度报告里的表格换成图表', cwd: '/home/demo/文档/季度报告', updatedAt: nowS - 2 * hour, path: `${sessionsDir}/--home-demo-文档-季度报告--/2026-12-17T08-00-00-000Z_sess-report.jsonl` },
    { id: 'task-legacy', sessionId: 'sess-legacy', name: null, preview: '迁移旧项目的构建脚本', cwd: '/home/demo/旧项目', updatedAt: nowS - 26 * hour, path: `${sessionsDir}/--home-demo-旧项目--/2026-12-16T06-00-00-000Z_sess-legacy.jsonl` },
    { id: 'sess-blank', sessionId: 'sess-blank', name: null, preview: '未命名任务', cwd: '', updatedAt: nowS - 5 * 24 * hour, path: `${sessionsDir}/standalone/2026-12-12T06-00-00-000Z_sess-blank.jsonl` },
  ];
  const trimmed = (text) => text.replace(/^[\s\u0085]+|[\s\u0085]+$/gu, '');
  const findSession = (wanted) => {
    const found = mock.sessions.filter((s) => s.id === wanted || s.sessionId === wanted);
    if (found.length > 1) throw '任务会话标识不唯一，已停止操作';
    return found[0] ?? null;
  };
  const requiredText = (args, key, command) => {
    if (typeof args[key] !== 'string') throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
    return args[key];
  };

  // The interface's durable snapshot (`workspace-state-v1.json`).
  const durableKeys = ['orvendale-workspaces', 'orvendale-workspace', 'quorl-unread-threads', 'orvendale-pinned-threads', 'orvendale-archived-threads-v1',
    'orvendale-expanded-projects-v1', 'orvendale-local-conversations-v1', 'orvendale-project-preferences-v1', 'orvendale-generated-image-history-v1'];
  mock.durable = options.durable ?? { version: 1, revision: 0, values: {} };

  // The project of the first workspace: its files (null: a binary file) and its uncommitted changes.
  const projectFiles = {
    'README.md': '# orvendale-site\n\n产品官网的源代码。\n',
    'notes.txt': '项目暗号：青松\n构建命令：cmake --preset dev\n负责人：林晓\n',
    'src/main.cpp': '#include <cstdio>\n\nint main() {\n  std::puts("你好");\n  return 0;\n}\n',
    'src/ui/app.tsx': 'export const App = () => null;\n',
    'assets/logo.png': null,
  };
  const gitDiff = [
    'diff --git a/src/main.cpp b/src/main.cpp', 'index 3b18e51..a9c4d2f 100644', '--- a/src/main.cpp', '+++ b/src/main.cpp',
    '@@ -1,6 +1,6 @@', ' #include <cstdio>', ' ', ' int main() {', '-  std::puts("hello");', '+  std::puts("你好");', '   return 0;', ' }',
    'diff --git a/notes.txt b/notes.txt', 'index 1111111..2222222 100644', '--- a/notes.txt', '+++ b/notes.txt',
    '@@ -1,2 +1,3 @@', ' 项目暗号：青松', ' 构建命令：cmake --preset dev', '+负责人：林晓', '',
  ].join('\n');

  // The application goal, as the goal commands keep it.
  mock.goal = options.goal ?? null;
  const plan = () => [
    { id: 1, title: '理解目标与上下文', detail: '读取指定文件并确认约束', done: false },
    { id: 2, title: '制定可验证计划', detail: '拆分任务并定义验证命令', done: false },
    { id: 3, title: '持续执行与修正', detail: '按检查点实施、测试并修正问题', done: false },
    { id: 4, title: '验证成功条件', detail: '运行最终检查并整理交付结果', done: false },
  ];
  const goalRecord = (fields) => ({ id: '', objective: '', successCriteria: '', context: '', status: 'idle', checkpoints: [], currentCheckpoint: 0, createdAt: Date.now(), updatedAt: Date.now(), inputTokens: 0, outputTokens: 0, ...fields });
  const changeGoal = (change) => {
    if (!mock.goal) throw '当前没有目标';
    const goal = JSON.parse(JSON.stringify(mock.goal));
    change(goal);
    goal.updatedAt = Date.now();
    mock.goal = goal;
    return goal;
  };
  const firstOpen = (checkpoints) => {
    const open = checkpoints.findIndex((c) => !c.done);
    return open >= 0 ? open : Math.max(0, checkpoints.length - 1);
  };

  // A 24 × 16 picture with a bar across it, for the stored session images.
  const blobPicture = (() => {
    const canvas = document.createElement('canvas');
    canvas.width = 24;
    canvas.height = 16;
    const g = canvas.getContext('2d');
    g.fillStyle = '#3b6ea5';
    g.fillRect(0, 0, 24, 16);
    g.fillStyle = '#ffffff';
    g.fillRect(4, 6, 16, 4);
    return canvas.toDataURL('image/png');
  })();

  const commands = {
    load_pi_blob_image: ({ reference }) => {
      if (reference === `blob:sha256:${'c'.repeat(64)}`) return blobPicture;
      throw '图片文件不存在或已被清理';
    },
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
    pi_task_create: (args) => {
      if (typeof args.taskId !== 'string') throw 'invalid args `taskId` for command `pi_task_create`: command pi_task_create missing required key taskId';
      if (typeof args.cwd !== 'string') throw 'invalid args `cwd` for command `pi_task_create`: command pi_task_create missing required key cwd';
      if (args.cwd.startsWith('/nope')) throw `项目目录不存在或不是文件夹：${args.cwd}`;
      if (args.sessionPath !== undefined && args.sessionPath !== null) {
        if (typeof args.sessionPath !== 'string') throw 'invalid args `sessionPath` for command `pi_task_create`';
        if (!args.sessionPath.startsWith('/')) throw 'Pi 会话路径必须是绝对路径';
        if (!mock.sessions.some((s) => s.path === args.sessionPath)) throw 'Pi 会话文件不存在';
      }
      const known = mock.tasks.get(args.taskId);
      if (known && !known.closed) return null;
      const task = { id: args.taskId, generation: (known?.generation ?? 0) + 1, sequence: 0, turn: 0, closed: false, onToolResult: null };
      mock.tasks.set(args.taskId, task);
      const cwd = args.cwd === '' ? `/home/demo/.orvendale/omp-home/standalone-workspaces/${args.taskId}` : args.cwd;
      const out = taskEmitter(args.taskId);
      out.wait(200);
      out.reply('create', `create:${args.taskId}`, { result: { sessionId: 'sess-1' } });
      out.event({ type: 'runtime_ready', sessionId: 'sess-1', sessionFile: null, cwd, model: { id: args.model, provider: 'orvendale', api: 'openai-responses' }, thinkingLevel: args.effort, tools: ['read', 'bash', 'edit', 'write', 'grep', 'find', 'ls'], skills: [] });
      return null;
    },
    pi_task_prompt: (args) => {
      if (typeof args.text !== 'string') throw 'invalid args `text` for command `pi_task_prompt`: command pi_task_prompt missing required key text';
      const task = mock.tasks.get(args.taskId);
      if (!task || task.closed) throw 'Pi 任务不存在';
      const script = scriptFor(args.text);
      const out = taskEmitter(args.taskId);
      if (script !== 'silent') out.reply('prompt', args.requestId, { result: { accepted: true, queued: null } });
      scripts[script](out, args.requestId, task);
      return null;
    },
    pi_task_tool_result: (args) => {
      const task = mock.tasks.get(args.taskId);
      if (!task || task.closed) throw 'Pi 任务不存在';
      task.onToolResult?.(args.toolCallId, args.result);
      return null;
    },
    pi_task_abort: ({ taskId }) => {
      const task = mock.tasks.get(taskId);
      if (!task || task.closed) throw 'Pi 任务不存在';
      // Whatever the stopped turn still had queued is gone.
      task.turn += 1;
      const out = taskEmitter(taskId);
      out.reply('abort', `abort:${taskId}`, { result: { aborted: true } });
      out.event({ type: 'message_end', message: assistant([{ type: 'text', text: '这是一个很长的计划，会一步一步写出来，直到你停止它。' }], 'aborted') });
      out.event({ type: 'agent_settled', requestId: `abort:${taskId}`, reason: 'completed', stopReason: 'aborted', errorMessage: null });
      return null;
    },
    pi_task_close: ({ taskId }) => {
      const task = mock.tasks.get(taskId);
      if (task) task.closed = true;
      return null;
    },
    pi_task_status: ({ taskId }) => {
      const task = mock.tasks.get(taskId);
      if (!task) return { alive: false, present: false };
      return { alive: true, closing: false, generation: task.generation, lastActivityMs: Date.now(), lastSequence: task.sequence, present: true };
    },
    pi_session_list: () => [...mock.sessions].sort((a, b) => b.updatedAt - a.updatedAt).map((s) => ({ ...s })),
    pi_session_rename: (args) => {
      const id = trimmed(requiredText(args, 'sessionId', 'pi_session_rename'));
      const name = trimmed(requiredText(args, 'name', 'pi_session_rename'));
      const points = Array.from(name);
      if (points.length === 0 || points.length > 200 || points.some((p) => /[\u0000-\u001f\u007f-\u009f]/.test(p))) throw '任务名称无效，长度不能超过 200 个字符';
      const found = findSession(id);
      if (!found) return false;
      found.name = name;
      return true;
    },
    pi_session_delete: (args) => {
      const id = trimmed(requiredText(args, 'sessionId', 'pi_session_delete'));
      if (id === '') throw '任务会话标识无效';
      const found = findSession(id);
      if (!found) return false;
      mock.sessions = mock.sessions.filter((s) => s !== found);
      return true;
    },
    workspace_files: (args) => {
      const workspace = requiredText(args, 'workspace', 'workspace_files');
      if (!mock.folders.has(workspace)) throw '工作区不是有效目录';
      return Object.keys(projectFiles).sort();
    },
    workspace_read_file: (args) => {
      const workspace = requiredText(args, 'workspace', 'workspace_read_file');
      const path = requiredText(args, 'path', 'workspace_read_file');
      if (!mock.folders.has(workspace)) throw '工作区不是有效目录';
      const text = projectFiles[path.trim()];
      if (text === undefined) throw '只能引用当前项目中的文件';
      if (text === null) throw '暂不支持引用二进制文件';
      return text;
    },
    git_summary: (args) => {
      const workspace = requiredText(args, 'workspace', 'git_summary');
      if (workspace !== '/home/demo/projects/orvendale-site') throw 'fatal: not a git repository (or any of the parent directories): .git';
      return { branch: 'main', changeCount: 2 };
    },
    create_git_worktree: (args) => {
      const workspace = requiredText(args, 'workspace', 'create_git_worktree');
      const threadId = requiredText(args, 'threadId', 'create_git_worktree');
      if (workspace !== '/home/demo/projects/orvendale-site') throw 'fatal: not a git repository (or any of the parent directories): .git';
      const name = `${threadId.replace(/[^A-Za-z0-9]/g, '').slice(0, 8) || 'task'}-${Math.floor(Date.now() / 1000)}`;
      const folder = `/home/demo/projects/.quorl-worktrees/orvendale-site-${name}`;
      mock.folders.add(folder);
      return folder;
    },
    git_snapshot: (args) => {
      const workspace = requiredText(args, 'workspace', 'git_snapshot');
      if (workspace !== '/home/demo/projects/orvendale-site') throw 'fatal: not a git repository (or any of the parent directories): .git';
      return { branch: 'main', files: ['src/main.cpp', 'notes.txt'], diff: gitDiff };
    },
    durable_workspace_state_load: () => JSON.parse(JSON.stringify(mock.durable)),
    durable_workspace_state_save: (args) => {
      const snapshot = args.snapshot;
      if (!snapshot || typeof snapshot !== 'object') throw 'invalid args `snapshot` for command `durable_workspace_state_save`: command durable_workspace_state_save missing required key snapshot';
      for (const key of Object.keys(snapshot.values ?? {})) {
        if (!durableKeys.includes(key)) throw "工作区状态包含未知字段";
      }
      if (snapshot.revision < mock.durable.revision) return false;
      mock.durable = JSON.parse(JSON.stringify(snapshot));
      return true;
    },
    goal_get: () => mock.goal,
    goal_set: (args) => {
      const input = args.input;
      if (!input || typeof input !== 'object') throw 'invalid args `input` for command `goal_set`: command goal_set missing required key input';
      for (const key of ['objective', 'successCriteria', 'context']) {
        if (typeof input[key] !== 'string') throw `invalid args \`input\` for command \`goal_set\`: missing field \`${key}\``;
      }
      if (trimmed(input.objective) === '' || trimmed(input.successCriteria) === '') throw '目标和成功条件不能为空';
      const now = Date.now();
      mock.goal = goalRecord({ id: String(now), objective: input.objective, successCriteria: input.successCriteria, context: input.context, status: 'running', checkpoints: plan(), createdAt: now, updatedAt: now });
      return mock.goal;
    },
    goal_toggle_checkpoint: (args) => {
      if (!Number.isInteger(args.index) || args.index < 0) throw 'invalid args `index` for command `goal_toggle_checkpoint`: command goal_toggle_checkpoint missing required key index';
      return changeGoal((goal) => {
        if (args.index < goal.checkpoints.length) goal.checkpoints[args.index].done = !goal.checkpoints[args.index].done;
        goal.currentCheckpoint = firstOpen(goal.checkpoints);
      });
    },
    goal_pause: () => changeGoal((goal) => (goal.status = 'paused')),
    goal_resume: () => changeGoal((goal) => (goal.status = 'running')),
    goal_complete: () => changeGoal((goal) => {
      goal.status = 'completed';
      for (const c of goal.checkpoints) c.done = true;
      goal.currentCheckpoint = Math.max(0, goal.checkpoints.length - 1);
    }),
    goal_clear: () => {
      mock.goal = goalRecord({ id: 'empty', objective: '尚未创建目标', successCriteria: '点击“新建目标”开始长期任务。' });
      return mock.goal;
    },
    open_task_window: () => null,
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
