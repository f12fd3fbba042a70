// The timeline of one agent task: the person's messages, the agent's answers and thinking, its tool
// calls, its questions, and what the runtime reports about itself.
import { Fragment, useEffect, useMemo, useState, type MouseEvent } from 'react';
import { errorText } from '../bridge';
import { core } from '../core';
import { renderMarkdown } from '../markdown';
import type { AssistantPart, TaskState, TimelineItem } from '../state/tasks';
import { RichMarkdown } from './CodeActions';
import { GeneratedSkillOffer } from './GeneratedSkillOffer';

type Item<K extends TimelineItem['kind']> = Extract<TimelineItem, { kind: K }>;

export interface TimelineActions {
  answer: (toolCallId: string, reply: { text: string; result: unknown } | { text: string; error: string }) => void;
  /** Sends the last message again after a failed turn. */
  retry?: () => void;
}

/** The item that carries the failure of the last turn, when the task is idle after it; else -1. */
function failedTurnAt(task: TaskState): number {
  if (task.phase !== 'ready' || !task.turnFailed) return -1;
  for (let i = task.items.length - 1; i >= 0; i -= 1) {
    const item = task.items[i]!;
    if (item.kind === 'user') return -1;
    if ((item.kind === 'assistant' && item.error) || (item.kind === 'error' && !item.terminal)) return i;
  }
  return -1;
}

export function TaskTimeline({ task, actions }: { task: TaskState; actions: TimelineActions }) {
  const working = task.phase === 'working' && !task.items.some((i) => (i.kind === 'assistant' && i.streaming) || (i.kind === 'tool' && i.status === 'running'));
  const failedAt = failedTurnAt(task);
  const retry = actions.retry;
  return (
    <div className="task-timeline" data-testid="task-timeline">
      {task.items.map((item, index) => {
        const onRetry = index === failedAt && retry ? retry : null;
        switch (item.kind) {
          case 'user':
            return <UserItem key={item.id} item={item} />;
          case 'assistant':
            return <AssistantItem key={item.id} item={item} project={task.folder} onRetry={onRetry} />;
          case 'tool':
            return (
              <Fragment key={item.id}>
                <ToolItem item={item} />
                <GeneratedSkillOffer taskId={task.id} workspace={task.runtime?.cwd ?? task.folder} toolCallId={item.toolCallId} toolName={item.name} args={item.args} status={item.status} />
              </Fragment>
            );
          case 'request':
            return <RequestItem key={item.id} item={item} actions={actions} />;
          case 'notice':
            return (
              <div key={item.id} className={`task-notice task-notice-${item.tone}`} role="status">{item.text}</div>
            );
          case 'error':
            return <ErrorItem key={item.id} item={item} onRetry={onRetry} />;
          case 'stderr':
            return <StderrItem key={item.id} item={item} />;
          case 'exit':
            return (
              <div key={item.id} className="task-exit" data-testid="task-exit">
                <span>运行时已退出</span>
                <small>{item.message}</small>
              </div>
            );
        }
      })}
      {(working || task.phase === 'starting') && (
        <div className="task-working" aria-label={task.phase === 'starting' ? '正在启动' : '正在工作'}>
          <span className="task-pulse" />
          {task.phase === 'starting' ? '正在启动运行时…' : '正在工作…'}
        </div>
      )}
    </div>
  );
}

const deliveryText: Record<string, string> = {
  sending: '发送中…',
  unconfirmed: '未确认送达：25 秒内没有收到运行时的回复。消息不会重发，任务可能仍在处理。',
};

function UserItem({ item }: { item: Item<'user'> }) {
  return (
    <div className="msg-user task-user" data-delivery={item.delivery}>
      {item.images.length > 0 && (
        <div className="msg-images">
          {item.images.map((src, i) =>
            src.startsWith('blob:') ? <ToolImage key={i} source={src} index={i} alt={`附图 ${i + 1}`} /> : <img key={i} src={src} alt={`附图 ${i + 1}`} />,
          )}
        </div>
      )}
      {item.text && <div className="bubble">{item.text}</div>}
      {item.delivery === 'failed' && <div className="task-delivery task-delivery-failed" role="alert">发送失败：{item.error}</div>}
      {deliveryText[item.delivery] && <div className={`task-delivery task-delivery-${item.delivery}`}>{deliveryText[item.delivery]}</div>}
      {item.delivery === 'delivered' && item.queued && <div className="task-delivery">已排队，当前步骤结束后处理</div>}
    </div>
  );
}

function openLink(event: MouseEvent<HTMLDivElement>) {
  const link = (event.target as HTMLElement).closest('a');
  if (!link) return;
  event.preventDefault();
  const href = link.getAttribute('href');
  if (href && /^https?:/i.test(href)) core.openExternalUrl(href).catch((failure) => console.warn('open_external_url:', errorText(failure)));
}

function Markdown({ text, project }: { text: string; project: string | null }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <RichMarkdown html={html} project={project} onClick={openLink} />;
}

function AssistantItem({ item, project, onRetry }: { item: Item<'assistant'>; project: string | null; onRetry: (() => void) | null }) {
  const visible = item.parts.filter((p): p is Exclude<AssistantPart, { type: 'toolCall' }> => p.type !== 'toolCall' && p.text.trim() !== '');
  if (visible.length === 0 && !item.error && !item.streaming && item.stopReason !== 'aborted') return null;
  return (
    <div className="task-answer" data-streaming={item.streaming || undefined}>
      {visible.map((part, i) =>
        part.type === 'thinking' ? (
          <details key={i} className="task-thinking" open={item.streaming && i === visible.length - 1}>
            <summary>思考过程</summary>
            <div className="task-thinking-text">{part.text}</div>
          </details>
        ) : (
          <Markdown key={i} text={part.text} project={project} />
        ),
      )}
      {item.streaming && visible.length === 0 && <div className="typing" aria-label="正在思考"><span /><span /><span /></div>}
      {item.streaming && visible.length > 0 && <span className="cursor" aria-hidden="true" />}
      {/* A stop the person asked for is no error: the runtime's "Request was aborted" is not shown. */}
      {item.stopReason === 'aborted' ? (
        <div className="answer-meta answer-stopped">已停止</div>
      ) : (
        item.error && (
          <div className="answer-error" role="alert">
            <span>模型出错：{item.error}</span>
            {onRetry && <button className="button button-small" onClick={onRetry}>重试</button>}
          </div>
        )
      )}
    </div>
  );
}

const toolLabels: Record<string, string> = {
  read: '读取文件', bash: '运行命令', edit: '修改文件', write: '写入文件', grep: '搜索内容', find: '查找文件', ls: '列出目录',
  list_windows: '列出窗口', look: '查看窗口', wait_for: '等待界面', read_text: '读取界面文字', focus_window: '切换窗口',
  act: '操作界面', act_batch: '批量操作界面', open_browser_location: '打开网址',
};

function toolSummary(args: unknown): string {
  if (!args || typeof args !== 'object') return '';
  const a = args as Record<string, unknown>;
  const pick = [a.command, a.path, a.pattern, a.file_path].find((v) => typeof v === 'string') as string | undefined;
  if (pick) return pick;
  const text = JSON.stringify(args);
  return text === '{}' ? '' : text.length > 80 ? `${text.slice(0, 80)}…` : text;
}

/** One picture of a tool result (or of a resumed prompt), small; a stored image is read through the core first. */
function ToolImage({ source, index, alt }: { source: string; index: number; alt?: string }) {
  const [url, setUrl] = useState<string | null>(source.startsWith('data:') ? source : null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    if (source.startsWith('data:')) {
      setUrl(source);
      return;
    }
    let current = true;
    setUrl(null);
    core
      .loadBlobImage(source)
      .then((loaded) => current && setUrl(loaded))
      .catch((failure) => current && setFailed(errorText(failure)));
    return () => {
      current = false;
    };
  }, [source]);
  if (failed) return <span className="task-tool-image-missing">图片无法显示：{failed}</span>;
  if (!url) return <span className="task-tool-image-loading" aria-label="正在读取图片" />;
  return (
    <div className="task-tool-image">
      <img src={url} alt={alt ?? `工具结果图片 ${index + 1}`} data-testid="task-tool-image" />
    </div>
  );
}

function ToolItem({ item }: { item: Item<'tool'> }) {
  const summary = toolSummary(item.args);
  const statusText = { running: '进行中', error: '失败', stopped: '已中断', done: '完成' }[item.status];
  return (
    <div className="task-tool-entry">
      <ToolDetails item={item} summary={summary} statusText={statusText} />
      {item.images.length > 0 && (
        <div className="task-tool-images">
          {item.images.map((source, i) => <ToolImage key={`${i}:${source.slice(0, 80)}`} source={source} index={i} />)}
        </div>
      )}
    </div>
  );
}

function ToolDetails({ item, summary, statusText }: { item: Item<'tool'>; summary: string; statusText: string }) {
  return (
    <details className={`task-tool task-tool-${item.status}`} data-tool={item.name}>
      <summary>
        <span className="task-tool-icon" aria-hidden="true">{item.status === 'running' ? <span className="task-spin" /> : item.status === 'error' ? '!' : item.status === 'stopped' ? '–' : '✓'}</span>
        <span className="task-tool-name">{toolLabels[item.name] ?? item.name}</span>
        {summary && <code className="task-tool-arg" title={summary}>{summary}</code>}
        <span className="task-tool-status">{statusText}</span>
      </summary>
      {item.output ? <pre className="task-tool-output">{item.output}</pre> : <div className="task-tool-empty">{item.status === 'running' ? '等待输出…' : '没有输出'}</div>}
    </details>
  );
}

function RequestItem({ item, actions }: { item: Item<'request'>; actions: TimelineActions }) {
  const [draft, setDraft] = useState('');
  const open = item.state === 'open' || item.state === 'failed';
  const approval = item.toolName === 'approval_request';
  return (
    <div className={`task-request task-request-${item.state}`} data-testid="task-request">
      <div className="task-request-head">{approval ? '需要你的批准' : '需要你的回答'}</div>
      {approval ? (
        <div className="task-request-body">
          <div className="task-request-action">{item.action ?? '（未说明的操作）'}</div>
          {item.reason && <div className="task-request-reason">原因：{item.reason}</div>}
        </div>
      ) : (
        <div className="task-request-body task-request-question">{item.question}</div>
      )}
      {open && (
        <div className="task-request-actions">
          {approval ? (
            <>
              <button className="button button-small button-primary" onClick={() => actions.answer(item.toolCallId, { text: '已批准', result: { approved: true } })}>批准</button>
              <button className="button button-small" onClick={() => actions.answer(item.toolCallId, { text: '已拒绝', result: { approved: false, reason: '用户拒绝了这个操作' } })}>拒绝</button>
            </>
          ) : (
            <>
              {item.options.map((option) => (
                <button key={option} className="button button-small" onClick={() => actions.answer(item.toolCallId, { text: option, result: option })}>{option}</button>
              ))}
              <form
                className="task-request-form"
                onSubmit={(event) => {
                  event.preventDefault();
                  if (draft.trim()) actions.answer(item.toolCallId, { text: draft.trim(), result: draft.trim() });
                }}
              >
                <input className="task-input" value={draft} onChange={(e) => setDraft(e.target.value)} placeholder="输入你的回答" aria-label="回答" />
                <button className="button button-small button-primary" type="submit" disabled={!draft.trim()}>回答</button>
              </form>
            </>
          )}
        </div>
      )}
      {item.state === 'sending' && <div className="task-request-state">正在发送：{item.answer}</div>}
      {item.state === 'answered' && <div className="task-request-state">你的回答：{item.answer}</div>}
      {item.state === 'cancelled' && <div className="task-request-state">已取消</div>}
      {item.state === 'failed' && item.error && <div className="form-error">回答未送达：{item.error}</div>}
    </div>
  );
}

const errorTitles: Record<string, string> = {
  protocol: '运行时输出异常，任务已结束',
  watchdog: '任务长时间没有进展，已被终止',
  create: '任务启动失败',
  prompt: '这条消息未能执行',
  runtime: '运行时出错',
  retry: '模型调用失败',
  compaction: '上下文压缩失败',
};

function ErrorItem({ item, onRetry }: { item: Item<'error'>; onRetry: (() => void) | null }) {
  return (
    <div className={`task-error${item.terminal ? ' task-error-terminal' : ''}`} role="alert" data-phase={item.phase}>
      <div className="task-error-title">{errorTitles[item.phase] ?? '出错了'}</div>
      <div className="task-error-message">{item.message}</div>
      {onRetry && <button className="button button-small task-error-retry" onClick={onRetry}>重试</button>}
    </div>
  );
}

function StderrItem({ item }: { item: Item<'stderr'> }) {
  return (
    <details className="task-stderr" data-testid="task-stderr">
      <summary>运行时日志 · {item.lines.length} 行</summary>
      <pre>{item.lines.join('\n')}</pre>
    </details>
  );
}
