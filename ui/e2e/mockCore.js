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
    usageRecords: [],
    usageIds: new Set(),
    catalogVersion: 'dev-1',
    catalogError: null,
    catalogModels: options.catalogModels ?? [
      { modelId: 'gpt-5.2', displayName: 'GPT-5.2', provider: 'openai', apiStyle: 'responses', isDefault: true, supportsWebSearch: true, supportsImages: true, contextWindow: 400000, enabled: true },
      { modelId: 'gpt-5-mini', displayName: 'GPT-5 mini', provider: 'openai', apiStyle: 'responses', isDefault: false, supportsWebSearch: true, supportsImages: true, contextWindow: 400000, enabled: true },
      { modelId: 'claude-sonnet-4-5', displayName: 'Claude Sonnet 4.5', provider: 'anthropic', apiStyle: 'messages', isDefault: false, supportsWebSearch: false, supportsImages: true, contextWindow: 200000, enabled: true },
    ],
    targets: ['/home/demo/projects/orvendale-site', '/home/demo/文档/季度报告'],
    dialogs: [],
    dialogAnswers: options.dialogAnswers ?? [],
    videos: new Map(),
    clips: [],
    transcribing: new Map(),
    transcribeMs: options.transcribeMs ?? 1500,
    voiceText: 'hello from the microphone',
    // The fixture video's bytes, passed in base64 by the scenario that reads ranges.
    clipBytes() {
      if (!mock.clipCache) mock.clipCache = Uint8Array.from(atob(options.clipBase64 ?? ''), (c) => c.charCodeAt(0));
      return mock.clipCache;
    },
    videoFiles: {
      '/home/demo/视频/产品演示.webm': { mimeType: 'video/webm', size: options.clipSize ?? 48910, lastModified: 1765958400000 },
      '/home/demo/视频/会议记录.mp4': { mimeType: 'video/mp4', size: 73400320, lastModified: 1765872000000, transcriptError: '视频中没有可用音轨' },
      '/home/demo/视频/离线.webm': { mimeType: 'video/webm', size: options.clipSize ?? 48910, lastModified: 1765958400000, playbackUrl: 'http://127.0.0.1:9/unreachable' },
      '/home/demo/视频/离线.mov': { mimeType: 'video/quicktime', size: 4096, lastModified: 1765958400000, playbackUrl: 'http://127.0.0.1:9/unreachable' },
      '/home/demo/文档/笔记.txt': { error: '仅支持 MP4、MOV 和 WebM 视频' },
    },
    emit(name, payload) {
      for (const [id, handler] of handlers.get(name) || []) handler({ event: name, id, payload });
    },
  };
  window.__mock = mock;

  // As the real core answers: the status carries no balance (billing_points has it).
  const status = () =>
    mock.loggedIn
      ? { baseUrl: 'http://127.0.0.1:9/v1', configured: true, billingAuthenticated: !mock.refreshCleared, username: '演示用户', points: null, expiresAt: '2027-12-17 13:00:00', avatarUrl: options.avatarUrl ?? null, identities: null }
      : { baseUrl: '', configured: false, billingAuthenticated: false, username: null, points: null, expiresAt: null, avatarUrl: null, identities: null };
  const doc = (data) => ({ success: true, data });
  // After the account service restarted (`mock.expired`), the login's tokens are unknown there: the first call
  // of the account service fails its refresh, which clears the refresh token; later calls find none.
  mock.texts = {
    loginExpired: '登录状态已过期，请重新登录',
    noSavedLogin: '未找到已保存的登录状态',
    keyRefused: 'API Key 无效或已停用（HTTP 401 Unauthorized）',
  };
  mock.expired = !!options.expired;
  mock.refreshCleared = false;
  // The model gateway alone refuses the login's key; the account service still accepts it.
  mock.keyRefused = false;
  const accountCall = (answer) => () => {
    if (mock.loggedIn && mock.expired) {
      if (mock.refreshCleared) throw mock.texts.noSavedLogin;
      mock.refreshCleared = true;
      throw mock.texts.loginExpired;
    }
    return answer();
  };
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
    later((at += gap), () => mock.emit('chat-event', { requestId, type: 'complete', delta: null, offset: null, error: null, usage: { input_tokens: 812, output_tokens: 96, total_tokens: 908 } }));
  }

  // Agent tasks: each prompt replays a recorded runtime stream, chosen by a word in the prompt. Events
  // reach the page as the core emits them: the runtime's line under `payload`, the process generation
  // as `connectionId`; the core's own events (stderr, exit, protocol and watchdog errors) carry no sequence.
  mock.tasks = new Map();
  mock.eventGap = options.eventGap ?? 60;
  mock.gitChanges = 2;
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
    // The runtime's usage of the answer, as the agent runtime writes it.
    out.event({ type: 'message_end', message: { ...assistant([{ type: 'text', text: pieces.join('') }]), model: 'gpt-5.2', timestamp: Date.now() + out.wait(0), usage: { input: 1200, output: 80, cacheRead: 0, cacheWrite: 0, totalTokens: 1280 } } });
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
    retry(out) {
      out.event({ type: 'agent_start' });
      out.event({ type: 'auto_retry_start', attempt: 1, maxAttempts: 2, delayMs: 2000, errorMessage: '502 Bad Gateway' });
      out.wait(600);
      out.event({ type: 'auto_retry_end', success: true, attempt: 1, finalError: null });
      out.event({ type: 'message_start', message: assistant([]) });
      for (const piece of ['这是一个很长的计划，', '会一步一步写出来，', '直到你停止它。']) out.event(text(piece));
      out.wait(30000);
      out.event(text('这一段不应出现。'));
    },
    // Every attempt fails: a run of retries, then the runtime gives up.
    failing(out, id) {
      out.event({ type: 'agent_start' });
      const attempt = (message) => {
        out.event({ type: 'message_start', message: assistant([]) });
        out.event({ type: 'message_end', message: { ...assistant([], 'error'), errorMessage: message } });
      };
      attempt('502 Bad Gateway');
      for (const n of [1, 2]) {
        out.event({ type: 'auto_retry_start', attempt: n, maxAttempts: 2, delayMs: 1500, errorMessage: '502 Bad Gateway' });
        out.wait(1500);
        attempt(n === 2 ? '503 Service Unavailable' : '502 Bad Gateway');
      }
      out.event({ type: 'auto_retry_end', success: false, attempt: 2, finalError: '503 Service Unavailable' });
      out.event({ type: 'agent_end', stopReason: 'error', errorMessage: '503 Service Unavailable' });
      out.event({ type: 'agent_settled', requestId: id, reason: 'completed', stopReason: 'error', errorMessage: '503 Service Unavailable' });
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
    // Writes a summary and draws a chart, then names them (and files that are not artifacts) in its answer.
    produce(out, id) {
      out.event({ type: 'agent_start' });
      const write = (callId, tool, args, then) => {
        out.event({ type: 'tool_execution_start', toolCallId: callId, toolName: tool, args });
        then();
        out.event({ type: 'tool_execution_end', toolCallId: callId, toolName: tool, isError: false, result: { content: [{ type: 'text', text: '已写入' }] } });
      };
      write('call-write-1', 'write', { path: 'out/summary.md', content: '# 摘要\n' }, () => (projectFiles['out/summary.md'] = '# 摘要\n'));
      write('call-write-2', 'write', { path: '/home/demo/projects/orvendale-site/out/chart.png', content: '' }, () => (projectFiles['out/chart.png'] = null));
      write('call-edit-1', 'edit', { path: '../outside.txt', oldText: 'a', newText: 'b' }, () => {});
      streamReply(out, ['完成了。摘要在 `out/summary.md`，图表是 out/chart.png；', '构建说明见 [README.md](README.md)。\n\n', '没有改动 /etc/hosts，也没有生成 missing.txt。']);
      settle(out, id);
    },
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
    /写两个 Skill/.test(text) ? 'skills' : /问我/.test(text) ? 'ask' : /总是失败/.test(text) ? 'failing' : /重试/.test(text) ? 'retry' : /协议/.test(text) ? 'protocol' : /卡住/.test(text) ? 'watchdog'
      : /退出/.test(text) ? 'exit' : /沉默/.test(text) ? 'silent' : /生成/.test(text) ? 'produce' : /窗口/.test(text) ? 'look' : 'read';

  // Past task sessions in the agent home, as `pi_session_list` summarises them (newest first).
  const sessionsDir = '/home/demo/.orvendale/omp-home/sessions';
  // `updatedAt`: the file's last-write time in whole seconds.
  const hour = 3600;
  const nowS = Math.floor(Date.now() / 1000);
  mock.folders = new Set(['/home/demo/projects/orvendale-site', '/home/demo/文档/季度报告']);
  mock.plainFiles = new Set(['/home/demo/projects/orvendale-site/notes.txt']);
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
  // The design studio's stand-ins.
  mock.design = { images: 0, uploads: 0, videos: new Map(), cancelConfirms: true, storyboard: null };
  const imageModels = ['seedream-5-0-pro', 'seedream-5-0-260128'];
  const videoModels = ['doubao-seedance-2-5-260628', 'doubao-seedance-2-0-260128', 'doubao-seedance-2-0-fast-260128', 'doubao-seedance-2-0-mini-260615'];
  // The core's image data URL decoder: the header, strict base64, the size and the file's signature.
  const dataUrlKinds = { 'data:image/png;base64': 'png', 'data:image/jpg;base64': 'jpg', 'data:image/jpeg;base64': 'jpg', 'data:image/webp;base64': 'webp' };
  function decodeDataUrl(text) {
    const comma = text.indexOf(',');
    if (comma < 0) throw '图片数据无效';
    const extension = dataUrlKinds[text.slice(0, comma)];
    if (!extension) throw '不支持的图片格式';
    let bytes;
    try {
      bytes = Uint8Array.from(atob(text.slice(comma + 1)), (c) => c.charCodeAt(0));
    } catch {
      throw '图片数据无法解码';
    }
    if (bytes.length === 0 || bytes.length > 31457280) throw '图片数据大小异常';
    const ascii = (at, word) => [...word].every((c, i) => bytes[at + i] === c.charCodeAt(0));
    const valid = extension === 'png' ? bytes[0] === 0x89 && ascii(1, 'PNG\r\n\x1a\n')
      : extension === 'jpg' ? bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff
      : ascii(0, 'RIFF') && ascii(8, 'WEBP');
    if (!valid) throw '图片文件内容无效';
    return { extension, size: bytes.length };
  }
  function videoTaskId(args, command) {
    const id = trimmed(requiredText(args, 'taskId', command));
    if (!/^[A-Za-z0-9_-]+$/.test(id)) throw '任务标识无效';
    return id;
  }
  // With `mock.design.delay` set, a design command answers that much later (its buttons stay disabled meanwhile).
  const delayed = (command) => (args) =>
    mock.design.delay ? new Promise((resolve) => later(mock.design.delay, () => resolve(Promise.resolve().then(() => command(args))))) : command(args);
  for (const [taskId, status] of Object.entries(options.designVideos ?? {})) mock.design.videos.set(taskId, { status, queries: 0 });
  const storyboardFor = (prompt) =>
    `## 分镜脚本\n\n**主题**：${prompt.slice(0, 40)}\n\n1. **远景**：清晨的海面，薄雾散开，灯塔在画面右侧。\n2. **中景**：守塔人推门而出，风吹动衣角。\n3. **特写**：灯塔的灯缓缓亮起，光束扫过镜头。\n\n> 节奏：舒缓，时长约 10 秒。<img src=x onerror="window.__pwned=3">`;

  // A transcription that answers after `mock.transcribeMs`, or with the core's cancellation text once cancelled.
  function transcription(rawCallId, result) {
    const callId = typeof rawCallId === 'string' ? trimmed(rawCallId) : '';
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (callId !== '') mock.transcribing.delete(callId);
        try {
          resolve(result());
        } catch (error) {
          reject(error);
        }
      }, mock.transcribeMs);
      if (callId !== '') mock.transcribing.set(callId, { cancel: () => { clearTimeout(timer); reject('已取消视频处理'); } });
    });
  }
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

  // References, artifacts and saved code. The system dialogs answer what a test put in `mock.pick` (the
  // file picker) and `mock.savePath` (the save dialog); null is a cancelled dialog.
  mock.pick = null;
  mock.savePath = null;
  mock.saved = [];
  const enoent = 'No such file or directory (os error 2)';
  const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
  // Files on the demo machine that can be picked: their size in bytes and what the core extracts from them.
  mock.sourceFiles = {
    '/home/demo/下载/需求说明.txt': { size: 120, extracted: { kind: 'text', text: '需求说明\n\n1. 首页加载时间低于 2 秒\n2. 支持深色模式\n', truncated: false, warnings: [] } },
    '/home/demo/下载/年度报告.pdf': { size: 3_400_000, extracted: null },
    '/home/demo/下载/发布会录像.pptx': { size: 734_003_201, extracted: null },
    '/home/demo/下载/架构图.png': { size: 68, extracted: { kind: 'image', text: '', truncated: false, warnings: [], imageDataUrl: pixel } },
    '/home/demo/下载/演示.mp4': { size: 2048, extracted: null },
  };
  const referenceExtensions = ['txt', 'md', 'markdown', 'ppt', 'pptx', 'pptm', 'ppsx', 'ppsm', 'potx', 'potm', 'doc', 'docx', 'docm', 'dotx', 'dotm', 'rtf', 'pdf', 'xls', 'xlsx', 'xlsm', 'xltx', 'xltm', 'csv', 'tsv', 'json', 'yaml', 'yml', 'toml', 'ini', 'xml', 'html', 'htm', 'log', 'png', 'jpg', 'jpeg', 'webp'];
  const presentationExtensions = ['ppt', 'pptx', 'pptm', 'ppsx', 'ppsm', 'potx', 'potm'];
  const nameOf = (path) => path.split('/').pop();
  const extensionOf = (name) => {
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(dot + 1) : null;
  };
  // The long text a parser hands back for the PDF: cut at 1,000,000 characters with the marker.
  const longText = () => {
    const line = '年度报告正文：收入、成本与利润的逐季说明。\n';
    return line.repeat(Math.ceil(1_000_000 / line.length)).slice(0, 1_000_000) + '\n\u2026[truncated]';
  };
  // What each project folder's references were copied from (relative path -> source).
  mock.references = new Map();
  const importedIn = (workspace) => {
    if (!mock.references.has(workspace)) mock.references.set(workspace, new Map());
    return mock.references.get(workspace);
  };
  const standaloneRoot = '/home/demo/.orvendale/omp-home/standalone-workspaces';
  // Files the agent's tasks left in the standalone workspaces.
  mock.workspaceExtras = new Map();
  const filesOf = (workspace) => [...Object.keys(projectFiles), ...(mock.workspaceExtras.get(workspace) ?? [])];
  const artifactRoot = (args, command) => {
    const workspace = requiredText(args, 'workspace', command).trim();
    const threadId = requiredText(args, 'threadId', command);
    if (workspace !== '') return workspace;
    if (threadId.trim() === '') throw '成果文件未关联任务';
    const folder = `${standaloneRoot}/${threadId.replace(/[^A-Za-z0-9-]/g, '_')}`;
    if (!mock.folders.has(folder)) throw '任务工作区不可用';
    return folder;
  };
  const resolveArtifact = (args, command) => {
    const root = artifactRoot(args, command);
    if (!mock.folders.has(root)) throw `项目目录不可用：${enoent}`;
    let path = requiredText(args, 'path', command).trim();
    if (path.startsWith(`${root}/`)) path = path.slice(root.length + 1);
    if (!filesOf(root).includes(path) && !(path in projectFiles)) throw `成果文件不存在：${enoent}`;
    return `${root}/${path}`;
  };

  // Image generation, the generated-images folder and the recovery folder, in memory. A generation answers
  // after `mock.imageDelay` ms unless stopped; its picture is drawn on a canvas (a real PNG data URL).
  mock.imageDelay = options.imageDelay ?? 500;
  // A restart carries the core's files over: `imageFiles` and `recoveryFiles` as the entries of the maps.
  mock.imageFiles = new Map(options.imageFiles ?? []);
  mock.imageFlights = new Map();
  mock.recoveryFiles = new Map(options.recoveryFiles ?? []);
  mock.saveDestination = options.saveDestination === undefined ? '/home/demo/图片/猫.png' : options.saveDestination;
  mock.savedCopies = [];
  const imagesFolder = '/home/demo/.local/share/orvendale/generated-images';
  // The first 16 hex digits of the text's SHA-256, as the core names a picture file.
  const hash16 = (text) => {
    const bytes = [...new TextEncoder().encode(text)];
    const bits = bytes.length * 8;
    bytes.push(0x80);
    while (bytes.length % 64 !== 56) bytes.push(0);
    for (let shift = 56; shift >= 0; shift -= 8) bytes.push(shift >= 32 ? Math.floor(bits / 2 ** shift) & 0xff : (bits >>> shift) & 0xff);
    const k = [];
    for (let n = 2; k.length < 64; n += 1) {
      if ([...Array(n).keys()].slice(2).some((d) => n % d === 0)) continue;
      k.push((Math.cbrt(n) * 2 ** 32) >>> 0);
    }
    const h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
    const rotr = (x, n) => (x >>> n) | (x << (32 - n));
    for (let at = 0; at < bytes.length; at += 64) {
      const w = [];
      for (let i = 0; i < 64; i += 1) {
        if (i < 16) w.push(((bytes[at + 4 * i] << 24) | (bytes[at + 4 * i + 1] << 16) | (bytes[at + 4 * i + 2] << 8) | bytes[at + 4 * i + 3]) >>> 0);
        else {
          const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
          const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
          w.push((w[i - 16] + s0 + w[i - 7] + s1) >>> 0);
        }
      }
      let [a, b, c, d, e, f, g, hh] = h;
      for (let i = 0; i < 64; i += 1) {
        const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i]) >>> 0;
        const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
        [hh, g, f, e, d, c, b, a] = [g, f, e, (d + t1) >>> 0, c, b, a, (t1 + t2) >>> 0];
      }
      [a, b, c, d, e, f, g, hh].forEach((v, i) => (h[i] = (h[i] + v) >>> 0));
    }
    return h.slice(0, 2).map((v) => v.toString(16).padStart(8, '0')).join('');
  };
  const imageName = (threadId, callId) => {
    const slug = [...callId].filter((c) => /[-0-9A-Za-z]/.test(c)).slice(0, 40).join('') || 'image';
    return `${slug}-${hash16(`${threadId}\u0000${slug}`)}.png`;
  };
  const drawImage = (prompt, references) => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 320;
    const g = canvas.getContext('2d');
    const gradient = g.createLinearGradient(0, 0, 320, 320);
    gradient.addColorStop(0, '#f3b562');
    gradient.addColorStop(1, '#5c4b8a');
    g.fillStyle = gradient;
    g.fillRect(0, 0, 320, 320);
    g.fillStyle = '#ffffff';
    g.font = '22px sans-serif';
    g.fillText(prompt.slice(0, 12), 20, 160);
    g.font = '14px sans-serif';
    g.fillText(`参考图 ${references}`, 20, 190);
    return canvas.toDataURL('image/png');
  };
  const imageHeaders = ['data:image/png;base64', 'data:image/jpg;base64', 'data:image/jpeg;base64', 'data:image/webp;base64'];
  const stopFlight = (threadId) => {
    const flight = mock.imageFlights.get(threadId);
    if (!flight) return false;
    mock.imageFlights.delete(threadId);
    clearTimeout(flight.timer);
    flight.reject('图片生成已停止');
    return true;
  };
  const textListArg = (args, key, command) => {
    const value = args[key];
    if (!Array.isArray(value) || value.some((item) => typeof item !== 'string')) {
      throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
    }
    return value;
  };
  const recoveryName = (text) => {
    const prefix = 'orvendale-recovery-image:';
    if (!text.startsWith(prefix) || text.length < 26 || text.length > 104) return null;
    const name = text.slice(prefix.length);
    return /^[A-Za-z0-9.-]+$/.test(name) ? name : null;
  };

  /** @satisfies {import('./mockTypes').MockCommands} */
  const commands = {
    load_pi_blob_image: ({ reference }) => {
      if (reference === `blob:sha256:${'c'.repeat(64)}`) return blobPicture;
      throw '图片文件不存在或已被清理';
    },
    generate_image: (args) => {
      const callId = trimmed(requiredText(args, 'callId', 'generate_image'));
      const threadId = trimmed(requiredText(args, 'threadId', 'generate_image'));
      const prompt = trimmed(requiredText(args, 'prompt', 'generate_image'));
      if (callId === '') throw '图片请求标识无效';
      if (threadId === '') throw '图片任务标识无效';
      if (prompt === '') throw '图片描述不能为空';
      if ([...prompt].length > 12000) throw '图片描述不能超过 12000 个字符';
      const size = args.size ?? 'auto';
      const quality = args.quality ?? 'auto';
      if (!['auto', '1024x1024', '1536x1024', '1024x1536'].includes(size)) throw '不支持的图片尺寸';
      if (!['low', 'medium', 'high', 'auto'].includes(quality)) throw '不支持的图片质量';
      const references = args.referenceImages ?? [];
      if (references.length > 9) throw '图像编辑最多支持 9 张参考图';
      for (const reference of references) {
        if (!imageHeaders.includes(reference.slice(0, reference.indexOf(',')))) throw '不支持的图片格式';
      }
      const path = `${imagesFolder}/${imageName(threadId, callId)}`;
      const reply = (imageDataUrl) => ({ imageDataUrl, path, size, quality });
      const existing = mock.imageFiles.get(path);
      if (existing) return reply(existing.dataUrl);
      const running = mock.imageFlights.get(threadId);
      if (running && running.callId === callId) return running.outcome;
      if (running) throw '当前任务已有图片正在生成，请稍候';
      const flight = { callId };
      flight.outcome = new Promise((resolve, reject) => {
        flight.reject = reject;
        flight.timer = setTimeout(() => {
          mock.imageFlights.delete(threadId);
          const dataUrl = drawImage(prompt, references.length);
          mock.imageFiles.set(path, { threadId, dataUrl });
          resolve(reply(dataUrl));
        }, mock.imageDelay);
      });
      mock.imageFlights.set(threadId, flight);
      return flight.outcome;
    },
    cancel_image_generation: (args) => {
      stopFlight(trimmed(requiredText(args, 'threadId', 'cancel_image_generation')));
      return null;
    },
    list_generated_images: (args) => {
      const threadId = trimmed(requiredText(args, 'threadId', 'list_generated_images'));
      if (threadId === '') throw '图片任务标识无效';
      return [...mock.imageFiles].filter(([, file]) => file.threadId === threadId).map(([path]) => path).slice(-50);
    },
    load_generated_image: (args) => {
      const file = mock.imageFiles.get(trimmed(requiredText(args, 'path', 'load_generated_image')));
      if (!file) throw '图片预览文件不存在或已被清理';
      return file.dataUrl;
    },
    save_image_copy: (args) => {
      const imageDataUrl = requiredText(args, 'imageDataUrl', 'save_image_copy');
      const destination = trimmed(requiredText(args, 'destination', 'save_image_copy'));
      if (destination === '') throw '未选择保存位置';
      if (!imageDataUrl.includes(',')) throw '图片数据无效';
      if (!imageHeaders.includes(imageDataUrl.slice(0, imageDataUrl.indexOf(',')))) throw '不支持的图片格式';
      if (destination.startsWith('/readonly/')) throw '无法保存图片，请检查目标位置权限';
      mock.savedCopies.push({ destination, imageDataUrl });
      return null;
    },
    // The save dialog answers `mock.savePath` when a test set one, else `mock.saveDestination`; null is a
    // cancelled dialog.
    'plugin:dialog|save': () => mock.savePath ?? mock.saveDestination,
    cache_recovery_images: (args) => {
      const images = textListArg(args, 'images', 'cache_recovery_images');
      if (images.length > 9) throw '单次最多保存 9 张任务图片';
      const checked = images.map((image) => {
        if (recoveryName(image)) return { reference: image };
        if (image.length < 5 || !image.startsWith('data:')) throw '任务图片恢复引用无效，请重新选择图片';
        const comma = image.indexOf(',');
        if (comma < 0) throw '任务图片不是有效的数据地址';
        const header = image.slice(0, comma);
        if (!imageHeaders.includes(header)) throw '任务恢复仅支持 PNG、JPEG 和 WebP 图片';
        const extension = header.includes('png') ? 'png' : header.includes('webp') ? 'webp' : 'jpg';
        return { image, extension };
      });
      return checked.map((item) => {
        if (item.reference) return item.reference;
        const name = `${crypto.randomUUID()}.${item.extension}`;
        const mime = item.extension === 'jpg' ? 'image/jpeg' : `image/${item.extension}`;
        mock.recoveryFiles.set(name, `data:${mime};base64,${item.image.slice(item.image.indexOf(',') + 1)}`);
        return `orvendale-recovery-image:${name}`;
      });
    },
    load_recovery_images: (args) => {
      const references = textListArg(args, 'references', 'load_recovery_images');
      if (references.length > 9) throw '单次最多恢复 9 张任务图片';
      return references.map((text) => {
        const name = recoveryName(text);
        if (!name) return text;
        if (!/\.(png|jpg|webp)$/.test(name)) throw '任务图片恢复引用的扩展名无效';
        const file = mock.recoveryFiles.get(name);
        if (!file) throw '任务图片恢复文件不存在，请重新选择图片';
        return file;
      });
    },
    delete_recovery_images: (args) => {
      for (const text of textListArg(args, 'references', 'delete_recovery_images')) {
        const name = recoveryName(text);
        if (name) mock.recoveryFiles.delete(name);
      }
      return null;
    },
    // The host closes the calling window once it has answered.
    'plugin:window|close': () => {
      mock.windowCloses = (mock.windowCloses ?? 0) + 1;
      return null;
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
      mock.expired = false;
      mock.refreshCleared = false;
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
    // The account service writes the expiry with its zone here, unlike the login status.
    billing_points: accountCall(() => doc({ points: mock.points, expiresAt: '2027-12-17T13:00:00+08:00' })),
    billing_check_in_status: accountCall(() => doc({ today: '2026-12-17', checkedInToday: mock.checkedIn, streakDays: mock.checkedIn ? 4 : 3, rewardPoints: 20, points: mock.points })),
    billing_check_in_claim: () => {
      if (mock.expired) throw mock.refreshCleared ? mock.texts.noSavedLogin : mock.texts.loginExpired;
      if (mock.checkedIn) throw '签到领取：今天已经签到过了';
      mock.checkedIn = true;
      mock.points += 20;
      return doc({ today: '2026-12-17', checkedInToday: true, streakDays: 4, rewardPoints: 20, points: mock.points, claimedPoints: 20 });
    },
    billing_points_ledger: accountCall(() =>
      doc({
        items: [
          ...(mock.checkedIn ? [{ id: 'l3', change: 20, balance: mock.points, reason: '每日签到', createdAt: '2026-12-17T13:02:11+08:00' }] : []),
          { id: 'l2', change: -12.5, balance: 1000, reason: '对话消耗 · GPT-5.2', createdAt: '2026-12-16T21:40:03+08:00' },
          { id: 'l1', change: 1012.5, balance: 1012.5, reason: '新用户注册赠送', createdAt: '2026-12-14T09:12:45+08:00' },
        ],
        page: 1, pageSize: 20, total: 3,
      })),
    billing_summary: accountCall(() => {
      // The usage uploaded in this run counts with the recorded month.
      const uploaded = mock.usageRecords.filter((r) => r && typeof r === 'object');
      const sum = (key) => uploaded.reduce((total, r) => total + (typeof r[key] === 'number' ? r[key] : 0), 0);
      return doc({ range: '30d', days: 30, requests: 38 + mock.usageRecords.length, inputTokens: 152340 + sum('inputTokens'), outputTokens: 48211 + sum('outputTokens'), points: 12.5 + sum('points'),
        byModel: [
          { model: 'gpt-5.2', requests: 30, inputTokens: 140000, outputTokens: 41000, points: 10.25 },
          { model: 'claude-sonnet-4-5', requests: 8, inputTokens: 12340, outputTokens: 7211, points: 2.25 },
        ] });
    }),
    billing_pricing: () =>
      doc({ currency: 'points', models: [
        { modelId: 'gpt-5.2', displayName: 'GPT-5.2', inputPointsPer1kTokens: 1.25, outputPointsPer1kTokens: 10 },
        { modelId: 'gpt-5-mini', displayName: 'GPT-5 mini', inputPointsPer1kTokens: 0.25, outputPointsPer1kTokens: 2 },
        { modelId: 'claude-sonnet-4-5', displayName: 'Claude Sonnet 4.5', inputPointsPer1kTokens: 3, outputPointsPer1kTokens: 15 },
      ] }),
    billing_sync: (args) => {
      if (typeof args.deviceId !== 'string') throw 'invalid args `deviceId` for command `billing_sync`: command billing_sync missing required key deviceId';
      if (!('records' in args)) throw 'invalid args `records` for command `billing_sync`: command billing_sync missing required key records';
      if (!Array.isArray(args.records)) throw '用量记录格式无效';
      if (args.records.length === 0 || args.records.length > 200) throw '单批用量记录必须为 1～200 条';
      // As the account service: a record id seen before is a duplicate; points named are charged.
      let accepted = 0;
      let duplicates = 0;
      // The records are the interface's own objects, read loosely as the account service does.
      for (const record of /** @type {any[]} */ (args.records)) {
        if (record && typeof record.id === 'string') {
          if (mock.usageIds.has(record.id)) {
            duplicates += 1;
            continue;
          }
          mock.usageIds.add(record.id);
        }
        mock.usageRecords.push(record);
        accepted += 1;
        if (record && typeof record.points === 'number' && record.points > 0) mock.points -= record.points;
      }
      return doc({ accepted, duplicates });
    },
    // The catalogue with its tag; the same tag asked again is answered 304 without a body.
    models_catalog_fetch: (args) => {
      if (mock.catalogError) throw mock.catalogError;
      const etag = `"${mock.catalogVersion}"`;
      if (args.ifNoneMatch === etag) return { status: 304, etag, body: null };
      return { status: 200, etag, body: { success: true, data: { version: mock.catalogVersion, models: mock.catalogModels } } };
    },
    chat_stream: (args) => {
      for (const key of ['requestId', 'model', 'effort', 'messages', 'webSearch', 'fastMode']) {
        if (!(key in args)) throw `invalid args \`${key}\` for command \`chat_stream\``;
      }
      if (!mock.loggedIn) throw '请先登录私有 API';
      const { requestId } = args;
      const asked = args.messages?.[args.messages.length - 1]?.text ?? '';
      if (mock.expired || mock.keyRefused) {
        later(60, () => mock.emit('chat-event', { requestId, type: 'error', delta: null, offset: null, error: mock.texts.keyRefused, usage: null }));
      } else if (/总是失败/.test(asked)) {
        // The core's retries of a failing model service, then its error.
        later(60, () => mock.emit('chat-event', { requestId, type: 'retry', attempt: 1, maxAttempts: 3, delayMs: 300, error: '模型服务繁忙，请稍后重试' }));
        later(1200, () => mock.emit('chat-event', { requestId, type: 'retry', attempt: 2, maxAttempts: 3, delayMs: 300, error: '模型服务繁忙，请稍后重试' }));
        later(2600, () => mock.emit('chat-event', { requestId, type: 'error', delta: null, offset: null, error: '模型服务繁忙，请稍后重试', usage: null }));
      } else if (/很长的文章/.test(asked)) {
        const paragraphs = Array.from({ length: 60 }, (_, i) => `第 ${i + 1} 段：这是一段用来填满屏幕的文字。\n\n`);
        streamAnswer(requestId, ['详见 https://example.com/docs，或者问我。\n\n', ...paragraphs], 70);
      } else if (mock.slow) {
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
      // The core stops an image generation whose thread id is the request id as well.
      stopFlight(requestId);
      return true;
    },
    pi_task_create: (args) => {
      if (typeof args.taskId !== 'string') throw 'invalid args `taskId` for command `pi_task_create`: command pi_task_create missing required key taskId';
      if (typeof args.cwd !== 'string') throw 'invalid args `cwd` for command `pi_task_create`: command pi_task_create missing required key cwd';
      if (mock.createError) throw mock.createError;
      // The core's text for a project folder that does not resolve to a folder.
      if (args.cwd !== '' && !mock.folders.has(args.cwd)) throw '项目目录不可用';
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
      // The runtime reports the stopped answer with the provider's abort text, as the real one does.
      out.event({ type: 'message_end', message: { ...assistant([{ type: 'text', text: '这是一个很长的计划，会一步一步写出来，直到你停止它。' }], 'aborted'), errorMessage: 'Request was aborted' } });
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
      // A closed task's process has ended and left the core's registry.
      if (!task || task.closed) return { alive: false, present: false };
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
      // A path that does not resolve gets the system's text; a file is not a workspace.
      if (mock.plainFiles.has(workspace)) throw '工作区不是有效目录';
      if (mock.folders.has(workspace)) return [...filesOf(workspace), ...importedIn(workspace).keys()].sort();
      // A folder inside a project is a workspace of its own: its files, relative to it.
      const project = [...mock.folders].find((folder) => workspace.startsWith(`${folder}/`));
      const prefix = project ? `${workspace.slice(project.length + 1).replace(/\/+$/, '')}/` : '';
      const inside = project ? [...filesOf(project), ...importedIn(project).keys()].filter((path) => path.startsWith(prefix)) : [];
      if (inside.length === 0) throw enoent;
      return inside.map((path) => path.slice(prefix.length)).sort();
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
      return { branch: 'main', changeCount: mock.gitChanges };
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
      if (typeof args.baseRevision === 'number' && args.baseRevision !== mock.durable.revision) return false;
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
    // The design studio, answering as the core does (its texts, checks in the core's order) with the Ark
    // service and the object store played here. Video tasks move queued -> running -> succeeded, one step
    // per query.
    design_image_generate: delayed((args) => {
      const model = requiredText(args, 'model', 'design_image_generate');
      const prompt = trimmed(requiredText(args, 'prompt', 'design_image_generate'));
      if (prompt === '') throw '画面描述不能为空';
      if (Array.from(prompt).length > 12000) throw '画面描述不能超过 12000 个字符';
      if (!imageModels.includes(model)) throw `不支持的模型：${model}`;
      const references = args.referenceImages ?? [];
      if (references.length > 9) throw '参考图最多 9 张';
      for (const entry of references) if (!entry.startsWith('https://')) decodeDataUrl(entry);
      mock.design.images += 1;
      return { imageUrl: `https://ark-design.example.test/generated/${mock.design.images}.svg` };
    }),
    design_storyboard_complete: delayed((args) => {
      const prompt = trimmed(requiredText(args, 'prompt', 'design_storyboard_complete'));
      if (prompt === '') throw '创作描述不能为空';
      if (Array.from(prompt).length > 8000) throw '创作描述不能超过 8000 个字符';
      if (!mock.loggedIn) throw '创作模型暂时不可用：请先登录私有 API';
      return { text: mock.design.storyboard ?? storyboardFor(prompt), model: 'glm-5.2' };
    }),
    design_reference_upload: delayed((args) => {
      const image = decodeDataUrl(requiredText(args, 'dataUrl', 'design_reference_upload'));
      if (image.size === 0 || image.size > 8388608) throw '单张参考图必须小于 8 MB';
      mock.design.uploads += 1;
      const key = `orvendale/design-references/${crypto.randomUUID()}.${image.extension}`;
      return `https://orvendale-demo.tos-cn-shanghai.volces.com/${key}?X-Tos-Algorithm=TOS4-HMAC-SHA256&X-Tos-Expires=600&X-Tos-Signature=${mock.design.uploads}`;
    }),
    design_video_create: delayed((args) => {
      const model = requiredText(args, 'model', 'design_video_create');
      const prompt = requiredText(args, 'prompt', 'design_video_create');
      const ratio = requiredText(args, 'ratio', 'design_video_create');
      requiredText(args, 'resolution', 'design_video_create');
      if (!Number.isInteger(args.duration)) throw 'invalid args `duration` for command `design_video_create`: command design_video_create missing required key duration';
      if (!videoModels.includes(model)) throw `不支持的模型：${model}`;
      const references = args.referenceImages ?? [];
      if (references.some((entry) => !entry.startsWith('https://'))) throw '视频参考图必须是公网 HTTPS 地址';
      const text = trimmed(prompt);
      if (text === '') throw '视频描述不能为空';
      if (Array.from(text).length > 2000) throw '视频描述不能超过 2000 个字符';
      if (!['1:1', '4:3', '3:4', '16:9', '9:16', '21:9'].includes(ratio)) throw `不支持的视频比例：${ratio}`;
      const longest = model.includes('2-5') ? 30 : 15;
      if (args.duration < 4 || args.duration > longest) throw longest === 30 ? 'Seedance 2.5 视频时长必须在 4–30 秒之间' : '该模型视频时长必须在 4–15 秒之间';
      if (references.length > 9) throw '参考图最多 9 张';
      const taskId = `cgt-20261218-${String(mock.design.videos.size + 1).padStart(4, '0')}`;
      mock.design.videos.set(taskId, { status: 'queued', queries: 0 });
      return { taskId, status: 'queued', videoUrl: null };
    }),
    design_video_query: delayed((args) => {
      const taskId = videoTaskId(args, 'design_video_query');
      const task = mock.design.videos.get(taskId);
      if (!task) throw 'The specified task is not found.（HTTP 404 Not Found）';
      task.queries += 1;
      if (task.status === 'queued') task.status = 'running';
      else if (task.status === 'running') task.status = 'succeeded';
      return { taskId, status: task.status, videoUrl: task.status === 'succeeded' ? `https://ark-design.example.test/videos/${taskId}.webm` : null };
    }),
    design_video_cancel: delayed((args) => {
      const taskId = videoTaskId(args, 'design_video_cancel');
      const task = mock.design.videos.get(taskId);
      if (!task) throw '取消视频任务失败：The specified task is not found.（HTTP 404 Not Found）';
      if (task.status === 'succeeded') throw '取消视频任务失败：The task has finished and cannot be cancelled.（HTTP 400 Bad Request）';
      if (!mock.design.cancelConfirms) return false;
      task.status = 'cancelled';
      return true;
    }),
    // The file picker answers the next of `mock.dialogAnswers`, else what a test put in `mock.pick`.
    'plugin:dialog|open': (args) => {
      mock.dialogs.push(args.options ?? args);
      if (mock.dialogAnswers.length > 0) return mock.dialogAnswers.shift();
      return JSON.parse(JSON.stringify(mock.pick));
    },
    register_video_source: (args) => {
      const path = requiredText(args, 'path', 'register_video_source');
      const file = mock.videoFiles[path];
      if (!file) throw '视频文件不存在或不可读取';
      if (file.error) throw file.error;
      const token = crypto.randomUUID();
      mock.videos.set(token, { path, ...file });
      const name = path.slice(path.lastIndexOf('/') + 1);
      return { token, name, mimeType: file.mimeType, size: file.size, lastModified: file.lastModified, playbackUrl: file.playbackUrl ?? `${location.origin}/e2e-media/clip.webm` };
    },
    release_video_source: (args) => {
      mock.videos.delete(requiredText(args, 'token', 'release_video_source'));
      return null;
    },
    read_video_source_range: (args) => {
      const video = mock.videos.get(requiredText(args, 'token', 'read_video_source_range'));
      if (!video) throw '视频访问已失效，请重新添加';
      const { offset, length } = args;
      if (!(offset < video.size) || !(length >= 1 && length <= 131072)) throw '视频读取范围无效';
      const bytes = mock.clipBytes();
      return Array.from(bytes.subarray(offset, Math.min(video.size, offset + length)));
    },
    transcribe_video_source: (args) => {
      const video = mock.videos.get(requiredText(args, 'token', 'transcribe_video_source'));
      if (!video) throw '视频访问已失效，请重新添加';
      return transcription(args.callId, () => {
        if (video.transcriptError) throw video.transcriptError;
        return video.transcript ?? '大家好，今天我们讨论本地视频的转写。';
      });
    },
    transcribe_audio: (args) => {
      const audio = args.audio;
      if (!(audio instanceof Uint8Array) && !Array.isArray(audio)) throw 'invalid args `audio` for command `transcribe_audio`: command transcribe_audio missing required key audio';
      const mimeType = requiredText(args, 'mimeType', 'transcribe_audio');
      const bytes = audio instanceof Uint8Array ? audio : Uint8Array.from(audio);
      mock.clips.push({ size: bytes.length, typed: audio instanceof Uint8Array, head: Array.from(bytes.subarray(0, 4)), mimeType, callId: args.callId ?? null });
      if (bytes.length === 0) throw '没有收到语音内容';
      if (bytes.length > 26214400) throw '语音内容超过 25MB，请分段转写';
      const kind = { 'audio/webm': 'webm', 'video/webm': 'webm', 'audio/ogg': 'ogg' }[trimmed(mimeType.split(';')[0]).toLowerCase()];
      if (!kind) throw '当前录音格式不受支持';
      const webm = bytes[0] === 0x1a && bytes[1] === 0x45 && bytes[2] === 0xdf && bytes[3] === 0xa3;
      const ogg = String.fromCharCode(...bytes.subarray(0, 4)) === 'OggS';
      if ((kind === 'webm' && !webm) || (kind === 'ogg' && !ogg)) throw '媒体内容与声明格式不一致';
      return transcription(args.callId, () => mock.voiceText);
    },
    cancel_local_transcription: (args) => {
      const callId = trimmed(requiredText(args, 'callId', 'cancel_local_transcription'));
      const run = mock.transcribing.get(callId);
      if (!run) return false;
      mock.transcribing.delete(callId);
      run.cancel();
      return true;
    },
    prepare_reference_workspace: (args) => {
      const workspace = requiredText(args, 'workspace', 'prepare_reference_workspace');
      const threadId = requiredText(args, 'threadId', 'prepare_reference_workspace');
      if (workspace.trim() !== '') {
        if (!mock.folders.has(workspace.trim())) throw '项目目录不可用';
        return workspace.trim();
      }
      if (threadId.trim() === '') throw '任务工作区缺少任务标识';
      const folder = `${standaloneRoot}/${threadId.replace(/[^A-Za-z0-9-]/g, '_')}`;
      mock.folders.add(folder);
      return folder;
    },
    import_reference_files: (args) => {
      const workspace = requiredText(args, 'workspace', 'import_reference_files');
      if (!Array.isArray(args.sources) || args.sources.some((s) => typeof s !== 'string')) throw 'invalid args `sources` for command `import_reference_files`: command import_reference_files missing required key sources';
      const sources = args.sources;
      if (sources.length === 0) return [];
      if (sources.length > 10) throw '一次最多导入 10 个参考文件';
      if (!mock.folders.has(workspace)) throw `项目目录不可用：${enoent}`;
      const imported = importedIn(workspace);
      const copies = [];
      for (const source of sources) {
        const file = mock.sourceFiles[source];
        const name = nameOf(source);
        const fail = (text) => {
          for (const copy of copies) imported.delete(copy);
          throw text;
        };
        if (!file) fail(`参考文件不可用：${enoent}`);
        const ext = extensionOf(name);
        if (ext === null || !referenceExtensions.includes(ext.toLowerCase())) fail('暂不支持该参考文件格式，视频、音频和其他二进制文件不会导入');
        const [limit, label] = presentationExtensions.includes(ext.toLowerCase()) ? [734_003_200, '700MB'] : [104_857_600, '100MB'];
        if (file.size > limit) fail(`${name} 超过 ${label}`);
        const stem = name.slice(0, name.length - ext.length - 1);
        let target = `.orvendale/references/${name}`;
        for (let n = 2; imported.has(target) && n <= 999; n += 1) target = `.orvendale/references/${stem}-${n}.${ext}`;
        imported.set(target, source);
        copies.push(target);
      }
      return copies;
    },
    extract_reference_text: (args) => {
      const workspace = requiredText(args, 'workspace', 'extract_reference_text');
      const path = requiredText(args, 'path', 'extract_reference_text');
      if ('query' in args && args.query !== null && typeof args.query !== 'string') throw 'invalid args `query` for command `extract_reference_text`';
      if (!mock.folders.has(workspace)) throw `项目目录不可用：${enoent}`;
      const source = importedIn(workspace).get(path);
      if (!source) throw `参考文件不可用：${enoent}`;
      const ext = extensionOf(path).toLowerCase();
      if (ext === 'pdf') {
        return { path, kind: 'pdf', text: longText(), truncated: true, warnings: ['第 3 页是扫描图片，未提取到文字', '提取文本超过 1000000 字符，已截断'], imageDataUrl: null };
      }
      const extracted = mock.sourceFiles[source].extracted;
      return { path, kind: extracted.kind, text: extracted.text, truncated: extracted.truncated, warnings: extracted.warnings, imageDataUrl: extracted.imageDataUrl ?? null };
    },
    open_workspace_file: (args) => {
      resolveArtifact(args, 'open_workspace_file');
      return null;
    },
    save_workspace_file_copy: (args) => {
      const source = resolveArtifact(args, 'save_workspace_file_copy');
      const destination = requiredText(args, 'destination', 'save_workspace_file_copy').trim();
      if (destination === '') throw '请选择保存位置';
      if (destination.startsWith('/nope/')) throw '保存目录不存在';
      mock.saved.push({ source, destination });
      return null;
    },
    load_workspace_image: (args) => {
      resolveArtifact(args, 'load_workspace_image');
      return pixel;
    },
    save_text_file: (args) => {
      const destination = requiredText(args, 'destination', 'save_text_file').trim();
      const contents = requiredText(args, 'contents', 'save_text_file');
      if (new TextEncoder().encode(contents).length > 5_242_880) throw '代码内容超过 5 MB，无法保存';
      if (destination === '' || destination.startsWith('/nope/')) throw '保存目录不存在';
      mock.saved.push({ destination, contents });
      return null;
    },
    open_task_folder: (args) => {
      const threadId = requiredText(args, 'threadId', 'open_task_folder');
      const relativePath = requiredText(args, 'relativePath', 'open_task_folder').trim();
      if (threadId.trim() === '') throw '打开目录请求缺少任务标识';
      if (!mock.tasks.has(threadId)) throw 'Pi 任务尚未创建';
      if (relativePath.split(/[\\/]/).includes('..') || relativePath.startsWith('/')) throw '打开目录路径必须是当前任务工作区内的相对路径';
      return null;
    },
    workspace_write_file: (args) => {
      const workspace = requiredText(args, 'workspace', 'workspace_write_file');
      const path = requiredText(args, 'path', 'workspace_write_file').trim();
      const content = requiredText(args, 'content', 'workspace_write_file');
      if (!mock.folders.has(workspace)) throw `${enoent}`;
      const parts = path.split(/[\\/]/);
      if (path === '' || path.startsWith('/') || path.startsWith('\\') || /^[A-Za-z]:/.test(path) || parts.includes('..')) throw '只能写入当前项目目录';
      if (new TextEncoder().encode(content).length > 4_194_304) throw '写入文件不能超过 4MB';
      projectFiles[parts.filter((p) => p !== '' && p !== '.').join('/')] = content;
      return null;
    },
    open_task_window: () => null,
    sync_app_appearance: () => null,
    take_pending_open_targets: () => mock.targets.splice(0),
    open_in_file_manager: () => null,
    open_external_url: () => null,
    dingtalk_oauth_start: () => ({ authorizeUrl: 'https://login.example.test/authorize', mode: 'login' }),
    dingtalk_oauth_cancel: () => null,
  };

  // The skill center: the agent home's skills (built-in, marketplace, personal), the open project's, the
  // rows that cannot be read, and the capability markers of personal skills, as the skill commands keep them.
  const skillsRoot = '/home/demo/.orvendale/omp-home/skills';
  const skillRow = (name, description, scope, folder = name, file = 'SKILL.md') => ({ name, description, path: `${skillsRoot}/${folder}/${file}`, scope, enabled: true });
  mock.skills = options.skills ?? [
    skillRow('docx', '读取和编写 Word 文档', 'system', 'orvendale-builtin-docx'),
    skillRow('pdf', '读取、拆分和合并 PDF', 'system', 'orvendale-builtin-pdf'),
    { ...skillRow('weekly-report', '按团队模板整理周报', 'admin', 'orvendale-market-sk_1001'), sha256: 'c'.repeat(64) },
    skillRow('code-review', '按清单审查代码改动', 'user'),
    skillRow('legacy-notes', '旧笔记整理（清单文件名为小写）', 'user', 'legacy-notes', 'skill.md'),
  ];
  mock.projectSkills = { '/home/demo/projects/orvendale-site': [{ name: 'site-deploy', description: '发布官网', path: '/home/demo/projects/orvendale-site/.agents/skills/site-deploy/SKILL.md', scope: 'repo', enabled: true }] };
  mock.skillErrors = options.skillErrors ?? [{ path: `${skillsRoot}/half-copied`, message: 'SKILL.md 缺少 YAML 元数据区' }];
  mock.capabilityTypes = { [`${skillsRoot}/code-review/SKILL.md`]: 'expert' };
  mock.skillsDisabled = new Set();
  mock.installDelay = 400;
  mock.generatedInstalls = new Map();
  const bytesOf = (name) => [...name].reduce((sum, c) => sum + c.charCodeAt(0), 0);
  const skillFolderName = (source) => source.replace(/\/+$/, '').split('/').pop().replace(/\.zip$/, '');
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const capabilityArg = (args, command) => {
    if (!['skill', 'expert', 'expert_team'].includes(args.capabilityType)) {
      throw `invalid args \`capabilityType\` for command \`${command}\`: unknown variant \`${args.capabilityType}\`, expected one of \`skill\`, \`expert\`, \`expert_team\``;
    }
    return args.capabilityType;
  };
  const addPersonalSkill = (name, type) => {
    if (mock.skills.some((s) => s.scope === 'user' && s.name === name)) throw `个人 Skill“${name}”已存在，请先移除旧版本`;
    const added = skillRow(name, `${name} 的说明`, 'user');
    mock.skills.push(added);
    mock.skills.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    mock.capabilityTypes[added.path] = type;
    return { name, path: `${skillsRoot}/${name}` };
  };
  // An agent writes two skills into its workspace (one by a relative, one by an absolute path) and a README.
  scripts.skills = (out, id) => {
    const cwd = '/home/demo/projects/orvendale-site';
    out.event({ type: 'agent_start' });
    const write = (callId, path) => {
      out.event({ type: 'tool_execution_start', toolCallId: callId, toolName: 'write', args: { path, content: '---\nname: x\n---\n' } });
      out.event({ type: 'tool_execution_end', toolCallId: callId, toolName: 'write', isError: false, result: { content: [{ type: 'text', text: `Successfully wrote 64 bytes to ${path}` }] } });
    };
    write('call-write-1', 'skills/release-notes/SKILL.md');
    write('call-write-2', `${cwd}/skills/changelog-check/SKILL.md`);
    write('call-write-3', 'skills/release-notes/README.md');
    streamReply(out, ['写好了两个 Skill，可以安装为个人 Skill。']);
    settle(out, id);
  };
  Object.assign(commands, /** @satisfies {import('./mockTypes').MockCommands} */ ({
    list_installed_skills: (args) => {
      const workspace = requiredText(args, 'workspace', 'list_installed_skills');
      const rows = mock.skills.map((s) => ({ name: s.name, description: s.description, path: s.path, scope: s.scope, enabled: !mock.skillsDisabled.has(s.name) }));
      const project = trimmed(workspace) === '' ? [] : (mock.projectSkills[workspace] ?? []).map((s) => ({ ...s, enabled: !mock.skillsDisabled.has(s.name) }));
      const skills = [...rows, ...project].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      return { data: [{ cwd: workspace, skills, errors: mock.skillErrors }] };
    },
    list_personal_capability_types: () => ({ ...mock.capabilityTypes }),
    set_installed_skill_enabled: (args) => {
      const path = trimmed(requiredText(args, 'path', 'set_installed_skill_enabled'));
      const name = requiredText(args, 'name', 'set_installed_skill_enabled');
      if (typeof args.enabled !== 'boolean') throw 'invalid args `enabled` for command `set_installed_skill_enabled`: command set_installed_skill_enabled missing required key enabled';
      const row = mock.skills.find((s) => s.path === path);
      if (!row) throw 'Skill 文件不存在';
      if (!path.endsWith('/SKILL.md') || row.name !== name) throw 'Skill 路径或名称无效';
      if (args.enabled) mock.skillsDisabled.delete(name);
      else mock.skillsDisabled.add(name);
      return { effectiveEnabled: args.enabled };
    },
    install_skill: async (args) => {
      const source = requiredText(args, 'sourcePath', 'install_skill');
      const type = capabilityArg(args, 'install_skill');
      await wait(mock.installDelay);
      if (/empty/.test(source)) throw '所选文件夹中没有 SKILL.md';
      return addPersonalSkill(skillFolderName(source), type);
    },
    install_generated_skill: async (args) => {
      const threadId = requiredText(args, 'threadId', 'install_generated_skill');
      const callId = requiredText(args, 'callId', 'install_generated_skill');
      const relativePath = requiredText(args, 'relativePath', 'install_generated_skill');
      const type = capabilityArg(args, 'install_generated_skill');
      if (trimmed(callId) === '') throw 'Skill 安装请求缺少调用标识';
      if (!mock.tasks.has(threadId)) throw 'Pi 任务工作区不存在';
      const key = `${threadId}\n${callId}`;
      if (mock.generatedInstalls.has(key)) throw '这个 Skill 安装请求正在执行';
      const flag = { cancelled: false };
      mock.generatedInstalls.set(key, flag);
      try {
        await wait(mock.installDelay);
        if (flag.cancelled) throw 'Skill 安装已取消';
        return addPersonalSkill(relativePath.split('/').pop(), type);
      } finally {
        mock.generatedInstalls.delete(key);
      }
    },
    cancel_generated_skill_install: (args) => {
      const threadId = requiredText(args, 'threadId', 'cancel_generated_skill_install');
      for (const [key, flag] of mock.generatedInstalls) {
        const [thread, call] = key.split('\n');
        if (thread === threadId && (typeof args.callId !== 'string' || trimmed(args.callId) === '' || trimmed(call) === trimmed(args.callId))) flag.cancelled = true;
      }
      return null;
    },
    skill_market_preflight: async (args) => {
      const source = requiredText(args, 'sourcePath', 'skill_market_preflight');
      await wait(150);
      const name = skillFolderName(source);
      if (!mock.skills.some((s) => s.scope === 'user' && s.name === name)) throw 'Skill 文件夹不存在';
      const sourceBytes = 2048 + bytesOf(name) * 7;
      return { name, fileCount: 3, sourceBytes, archiveBytes: Math.floor(sourceBytes / 3), sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' };
    },
  }));

  // The marketplace of the account service (its envelope { success, data }), one's own submissions, skill
  // removal, and the two connectors, as the core answers them.
  const marketEntry = (i) => ({ id: `sk_${2000 + i}`, name: `demo-skill-${i}`, displayName: `示例 Skill ${i}`, description: `第 ${i} 个示例：整理资料并生成摘要`, capabilityType: i % 5 === 0 ? 'expert' : 'skill', sha256: `${String(i).padStart(2, '0')}${'ab'.repeat(31)}`, archiveBytes: 1500 + i * 37, updatedAt: '2026-12-17T20:10:14+08:00' });
  mock.market = [
    { id: 'sk_1001', name: 'weekly-report', displayName: '周报助手', description: '按团队模板整理周报', capabilityType: 'skill', sha256: 'c'.repeat(64), archiveBytes: 2310, updatedAt: '2026-12-17T20:10:14+08:00' },
    { id: 'sk_1002', name: 'sql-helper', displayName: 'SQL 助手', description: '根据表结构写查询并解释执行计划', capabilityType: 'expert', sha256: 'd'.repeat(64), archiveBytes: 4120, updatedAt: '2026-12-17T20:10:14+08:00' },
    ...Array.from({ length: 23 }, (_, i) => marketEntry(i + 1)),
  ];
  mock.downloading = new Set();
  mock.downloadDelay = 800;
  const pageOf = (items, args) => {
    const page = Math.max(1, args.page || 1);
    const limit = Math.min(100, Math.max(1, args.limit || 1));
    return { success: true, data: { items: items.slice((page - 1) * limit, page * limit), total: items.length, page, limit } };
  };
  const u32 = (args, key, command) => {
    if (!Number.isInteger(args[key]) || args[key] < 0) throw `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
    return args[key];
  };
  mock.submissions = options.submissions ?? [
    { id: 'a1b2c3d4e5f6a1b2c3d4e5f6', name: 'code-review', displayName: '代码审查清单', reason: '按清单审查代码改动，指出风险和遗漏的测试', capabilityType: 'expert', status: 'approved', published: true, lockVersion: 3, sha256: 'e'.repeat(64), archiveBytes: 2048, createdAt: '2026-12-15 10:00:00', updatedAt: '2026-12-16 09:00:00' },
    { id: 'b1b2c3d4e5f6a1b2c3d4e5f6', name: 'old-helper', displayName: '旧助手', reason: '已经不再维护的旧版本助手', capabilityType: 'skill', status: 'approved', published: true, lockVersion: 1, sha256: 'f'.repeat(64), archiveBytes: 1024, createdAt: '2026-12-10 10:00:00', updatedAt: '2026-12-10 10:00:00' },
  ];
  const submissionById = (id) => {
    if (!/^([0-9]{1,20}|[0-9a-fA-F]{24})$/.test(id)) throw 'Skill 申请编号无效';
    const found = mock.submissions.find((s) => s.id === id);
    if (!found) throw 'Skill 申请不存在';
    return found;
  };
  const needLogin = () => {
    if (!mock.loggedIn) throw '未找到已保存的登录状态';
  };
  const submitBody = (args, command) => {
    const source = requiredText(args, 'sourcePath', command);
    const displayName = requiredText(args, 'displayName', command);
    const reason = requiredText(args, 'reason', command);
    if (typeof args.confirmedSafe !== 'boolean') throw `invalid args \`confirmedSafe\` for command \`${command}\`: command ${command} missing required key confirmedSafe`;
    const capabilityType = requiredText(args, 'capabilityType', command);
    if (trimmed(displayName) === '' || [...displayName].length > 60) throw '上榜名称必须为 1～60 个字符';
    if ([...trimmed(reason)].length < 10 || [...reason].length > 300) throw '推荐理由必须为 10～300 个字符';
    if (!args.confirmedSafe) throw '请先确认 Skill 不含密钥、账号或客户隐私';
    const name = skillFolderName(source);
    if (!mock.skills.some((s) => s.scope === 'user' && s.name === name)) throw 'Skill 文件夹不存在';
    needLogin();
    return { name, displayName: trimmed(displayName), reason, capabilityType, ...(typeof args.expertProfile === 'string' ? { expertProfile: args.expertProfile } : {}) };
  };
  const now = () => new Date().toISOString().slice(0, 19).replace('T', ' ');
  mock.dingtalk = { installed: options.dwsInstalled ?? true, enabled: false, loginPending: false, profile: null, profiles: [], pollsUntilBound: 2 };
  const dingtalkInfo = () => {
    const d = mock.dingtalk;
    if (d.loginPending) {
      d.pollsUntilBound -= 1;
      if (d.pollsUntilBound < 0) {
        d.profiles = [
          { profile: 'corp-a', corpName: '青松科技', userName: '林晓', status: 'active', isCurrent: true },
          { profile: 'corp-b', corpName: '白杨设计', userName: '林晓', status: 'active', isCurrent: false },
        ];
        d.loginPending = false;
        d.enabled = true;
        d.profile = 'corp-a';
      }
    }
    const bound = d.profiles.find((p) => p.profile === d.profile) ?? null;
    return {
      id: 'dingtalk', name: '钉钉', description: '消息、待办、日历、会议室、文档、审批与组织协作', repository: 'https://github.com/DingTalk-Real-AI/dingtalk-workspace-cli',
      installed: d.installed, configured: !!bound && d.enabled, enabled: !!bound && d.enabled, binding: d.loginPending,
      profile: bound?.profile ?? null, account: bound?.userName ?? null, displayName: bound?.corpName ?? null, profiles: d.profiles,
    };
  };
  mock.github = { token: null, enabled: false, account: null, displayName: null };
  const githubInfo = () => ({
    id: 'github-official', name: 'GitHub', description: '仓库、Issue、Pull Request、代码审查与 Actions', repository: 'https://github.com/github/github-mcp-server',
    installed: true, configured: mock.github.token !== null, enabled: mock.github.token !== null && mock.github.enabled, account: mock.github.account, displayName: mock.github.displayName,
  });
  Object.assign(commands, /** @satisfies {import('./mockTypes').MockCommands} */ ({
    skill_market_public_list: (args) => {
      u32(args, 'page', 'skill_market_public_list');
      u32(args, 'limit', 'skill_market_public_list');
      const wanted = (typeof args.search === 'string' ? args.search : '').trim().toLowerCase();
      const items = mock.market.filter((e) => wanted === '' || `${e.name} ${e.displayName} ${e.description}`.toLowerCase().includes(wanted));
      // The core adds what it knows of the installed copy of each entry.
      return pageOf(items.map((e) => {
        const installed = mock.skills.find((s) => s.path === `${skillsRoot}/orvendale-market-${e.id}/SKILL.md`);
        const installedSha256 = installed?.sha256 ?? null;
        return { ...e, installedCurrent: installedSha256 === e.sha256, installedSha256 };
      }), args);
    },
    install_marketplace_skill: async (args) => {
      const id = requiredText(args, 'id', 'install_marketplace_skill');
      const name = requiredText(args, 'name', 'install_marketplace_skill');
      const sha256 = requiredText(args, 'sha256', 'install_marketplace_skill');
      if (mock.downloading.has(id)) throw '这个 Skill 正在下载，请稍候';
      const folder = `orvendale-market-${id}`;
      const existing = mock.skills.find((s) => s.path === `${skillsRoot}/${folder}/SKILL.md`);
      const path = `${skillsRoot}/${folder}`;
      if (existing && existing.sha256 === sha256) return { id, name, path, sha256, downloaded: false };
      mock.downloading.add(id);
      try {
        await wait(mock.downloadDelay);
      } finally {
        mock.downloading.delete(id);
      }
      const entry = mock.market.find((e) => e.id === id);
      if (!entry) throw '公开 Skill 下载失败（HTTP 404）';
      mock.skills = mock.skills.filter((s) => s !== existing);
      mock.skills.push({ ...skillRow(name, entry.description, 'admin', folder), sha256 });
      mock.skills.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      return { id, name, path, sha256, downloaded: true };
    },
    uninstall_platform_skill: (args) => {
      const path = trimmed(requiredText(args, 'path', 'uninstall_platform_skill'));
      const name = requiredText(args, 'name', 'uninstall_platform_skill');
      const row = mock.skills.find((s) => s.path === path);
      if (!row) throw '平台 Skill 不存在';
      const folder = path.split('/').slice(-2)[0];
      if (!path.endsWith('/SKILL.md')) throw '只能卸载平台 Skill';
      if (row.name !== name || !folder.startsWith('orvendale-market-') || (typeof args.marketplaceId === 'string' && folder !== `orvendale-market-${args.marketplaceId}`)) throw '不能卸载个人、内置或项目 Skill';
      mock.skills = mock.skills.filter((s) => s !== row);
      return null;
    },
    delete_personal_skill: (args) => {
      const path = trimmed(requiredText(args, 'path', 'delete_personal_skill'));
      const name = requiredText(args, 'name', 'delete_personal_skill');
      const row = mock.skills.find((s) => s.path === path);
      if (!row) throw '个人 Skill 不存在';
      if (!path.endsWith('/SKILL.md')) throw '只能删除个人 Skill';
      if (row.scope !== 'user' || path.split('/').slice(-2)[0] !== name) throw '不能删除内置、市场或连接器 Skill';
      mock.skills = mock.skills.filter((s) => s !== row);
      delete mock.capabilityTypes[path];
      return null;
    },
    skill_market_my_submissions: (args) => {
      u32(args, 'page', 'skill_market_my_submissions');
      u32(args, 'limit', 'skill_market_my_submissions');
      needLogin();
      return pageOf(mock.submissions, args);
    },
    skill_market_submit: async (args) => {
      const body = submitBody(args, 'skill_market_submit');
      await wait(300);
      const record = { id: Array.from({ length: 24 }, (_, i) => '0123456789abcdef'[(i * 7 + mock.submissions.length) % 16]).join(''), ...body, status: 'approved', published: true, lockVersion: 1, sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', archiveBytes: 900, createdAt: now(), updatedAt: now() };
      mock.submissions.push(record);
      return { success: true, data: record };
    },
    skill_market_resubmit: async (args) => {
      const id = requiredText(args, 'submissionId', 'skill_market_resubmit');
      const body = submitBody(args, 'skill_market_resubmit');
      const found = submissionById(id);
      if (found.status === 'withdrawn') throw '已撤回的申请不能再次投稿';
      await wait(300);
      Object.assign(found, body, { status: 'approved', published: true, lockVersion: found.lockVersion + 1, updatedAt: now() });
      return { success: true, data: found };
    },
    skill_market_withdraw: (args) => {
      const found = submissionById(requiredText(args, 'submissionId', 'skill_market_withdraw'));
      needLogin();
      Object.assign(found, { status: 'withdrawn', published: false, lockVersion: found.lockVersion + 1, updatedAt: now() });
      return { success: true, data: found };
    },
    ...Object.fromEntries(['unpublish', 'republish'].map((action) => [`skill_market_${action}`, (args) => {
      const command = `skill_market_${action}`;
      const found = submissionById(requiredText(args, 'submissionId', command));
      const lockVersion = u32(args, 'lockVersion', command);
      needLogin();
      // Another window changed it meanwhile: the test bumps `staleNext`.
      if (mock.staleNext) {
        mock.staleNext = false;
        found.lockVersion += 1;
      }
      if (lockVersion !== found.lockVersion) throw '申请已被修改，请刷新后重试';
      if (found.status === 'withdrawn') throw '已撤回的申请不能上下架';
      Object.assign(found, { status: action === 'republish' ? 'approved' : 'unpublished', published: action === 'republish', lockVersion: found.lockVersion + 1, updatedAt: now() });
      return { success: true, data: found };
    }])),
    dingtalk_dws_get: () => dingtalkInfo(),
    dingtalk_dws_bind: () => {
      if (!mock.dingtalk.installed) throw '内置钉钉 DWS 运行时缺失，请重新安装 Orvendale';
      mock.dingtalk.loginPending = true;
      mock.dingtalk.pollsUntilBound = 2;
      return dingtalkInfo();
    },
    dingtalk_dws_select_profile: (args) => {
      const profile = requiredText(args, 'profile', 'dingtalk_dws_select_profile');
      if (!mock.dingtalk.profiles.some((p) => p.profile === profile)) throw '选择的钉钉账号已失效，请重新授权';
      for (const p of mock.dingtalk.profiles) p.isCurrent = p.profile === profile;
      Object.assign(mock.dingtalk, { enabled: true, loginPending: false, profile });
      return dingtalkInfo();
    },
    dingtalk_dws_unbind: () => {
      Object.assign(mock.dingtalk, { enabled: false, loginPending: false, profile: null, profiles: [] });
      return dingtalkInfo();
    },
    github_plugin_get: () => githubInfo(),
    github_plugin_connect: async (args) => {
      const token = trimmed(requiredText(args, 'token', 'github_plugin_connect'));
      if (token.length < 20 || token.length > 512 || /\s/.test(token)) throw 'GitHub Token 格式无效';
      await wait(200);
      if (token !== 'ghp_orvendaleDemoToken0123456789abcdef') throw 'GitHub Token 无效或没有访问权限';
      Object.assign(mock.github, { token, enabled: true, account: 'orvendale-demo', displayName: 'Orvendale Demo' });
      return githubInfo();
    },
    github_plugin_disconnect: () => {
      Object.assign(mock.github, { token: null, enabled: false, account: null, displayName: null });
      return githubInfo();
    },
    github_plugin_set_enabled: (args) => {
      if (typeof args.enabled !== 'boolean') throw 'invalid args `enabled` for command `github_plugin_set_enabled`: command github_plugin_set_enabled missing required key enabled';
      if (args.enabled && mock.github.token === null) throw '请先连接 GitHub 账号';
      mock.github.enabled = args.enabled;
      return githubInfo();
    },
  }));

  // The commands played, for the check that names those no recording of the real core pins.
  mock.played = Object.keys(commands);

  Object.defineProperty(window, '__ORVENDALE__', {
    value: Object.freeze({
      invoke(name, args) {
        const body = args === undefined || args === null ? {} : args;
        mock.calls.push({ name, args: JSON.parse(JSON.stringify(body)), at: Date.now() });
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
