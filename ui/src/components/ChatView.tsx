import { useEffect, useRef, useState, useSyncExternalStore, type MouseEvent } from 'react';
import { useTakeReferences } from '../state/references';
import { errorText } from '../bridge';
import { needsSignIn } from '../state/session';
import { SignInAgain } from './SignInAgain';
import { core, type ProviderStatus } from '../core';
import { loadMarkdown, useMarkdown } from '../markdownLoader';
import { retryText, runningRequest, type AnswerMessage } from '../state/chat';
import { conversationStore } from '../conversationStore';
import { OMITTED_IMAGE } from '../state/conversations';
import { currentModels, offeredModel, subscribeModels } from '../state/models';
import { folderName } from '../state/prefs';
import { useFollowEnd } from '../hooks/useFollowEnd';
import { ESCAPE_PAGE, useEscape } from '../hooks/useEscape';
import { copyText } from '../state/media';
import { RichMarkdown } from './CodeActions';
import { type ImageOptions } from '../state/images';
import { Composer } from './Composer';
import { ConversationList } from './ConversationList';
import { ChatIcon, GlobeIcon, ImageIcon } from './icons';
import { GalleryPanel, ImageLightbox, ImageTurnView, useImageThread } from './ImageViews';
import { EarlierImage, useEarlierThreadItems } from './TaskImageHistory';
import './conversations.css';

interface Props {
  signedIn: boolean;
  provider: ProviderStatus | null;
  workspace: string | null;
  onLogin: () => void;
}

// What the composer holds outlives the view, as the conversations do: unsent drafts by conversation, and
// the last model and search choice.
const drafts = new Map<string, string>();
const choice: { model: string | null; webSearch: boolean } = { model: null, webSearch: false };

export function ChatView({ signedIn, provider, workspace, onLogin }: Props) {
  const conversations = useSyncExternalStore(conversationStore.subscribe, conversationStore.getSnapshot);
  const conversation = conversations.conversations[conversations.activeId]!;
  const chat = conversation.chat;
  const [draft, setDraftState] = useState(() => drafts.get(conversation.id) ?? '');
  const draftOwner = useRef(conversation.id);
  // Every change of the draft is kept under the conversation it was typed in.
  const setDraft = useRef((change: string | ((draft: string) => string)) =>
    setDraftState((previous) => {
      const next = typeof change === 'function' ? change(previous) : change;
      drafts.set(draftOwner.current, next);
      return next;
    }),
  ).current;
  // A message being written will have an answer to show: the renderer comes meanwhile. Asked when writing
  // starts, not at every keystroke.
  const writing = draft !== '';
  useEffect(() => {
    if (writing) void loadMarkdown().catch(() => {});
  }, [writing]);
  useEffect(() => {
    draftOwner.current = conversation.id;
    setDraftState(drafts.get(conversation.id) ?? '');
  }, [conversation.id]);
  useTakeReferences('chat', setDraft);
  const models = useSyncExternalStore(subscribeModels, currentModels);
  const [chosenModel, setModelState] = useState(choice.model);
  // The chosen model while the catalogue offers it, else the catalogue's default.
  const model = offeredModel(chosenModel ?? models.defaultId, models);
  const canSearch = models.models.find((m) => m.id === model)?.webSearch !== false;
  const [webSearch, setWebSearchState] = useState(choice.webSearch);
  const searching = webSearch && canSearch;
  const setModel = (value: string) => setModelState((choice.model = value));
  const setWebSearch = (value: boolean) => setWebSearchState((choice.webSearch = value));
  const running = runningRequest(chat);
  // The conversation's image thread: its generations, its gallery and its entry in the image history.
  const imageThread = conversation.imageThread;
  const images = useImageThread(imageThread);
  const [gallery, setGallery] = useState(false);
  const [large, setLarge] = useState<string | null>(null);
  // The image turns of the thread from before this window (a restart): read back from the image history.
  const earlier = useEarlierThreadItems(imageThread, [], images.turns.map((turn) => turn.callId)).filter(
    (item): item is Extract<typeof item, { kind: 'image' }> => item.kind === 'image',
  );
  const follow = useFollowEnd<HTMLDivElement>([chat, images.turns, earlier.length]);

  const send = (text: string, pictures: string[]) => {
    if (imageRunning) return;
    void conversationStore.send(text, pictures, { model, webSearch: searching });
  };

  const imageRunning = images.running;
  const generate = (prompt: string, references: string[], options: ImageOptions) => {
    if (running || prompt === '') return;
    conversationStore.noteImageRequest(imageThread, prompt);
    void images.generate({ prompt, referenceImages: references, options, after: chat.messages.length, workspace });
  };

  // A recorded place past the kept messages (the oldest gave way to the bound) shows at the end.
  const placeOf = (after: number) => Math.min(after, chat.messages.length);
  const imageTurnsAfter = (after: number) => [
    ...earlier.filter((item) => placeOf(item.after) === after).map((item) => <EarlierImage key={item.id} item={item} onOpen={setLarge} />),
    ...images.turns
      .filter((turn) => turn.after === after)
      .map((turn) => <ImageTurnView key={turn.callId} turn={turn} onStop={images.stop} onOpen={setLarge} />),
  ];

  const stop = async () => {
    // The chat's stop reaches a generation too: the core stops the image thread named by the request id.
    if (imageRunning) {
      try {
        await core.chatCancel(imageThread);
      } catch (failure) {
        console.warn('chat_cancel:', errorText(failure));
      }
      return;
    }
    await conversationStore.cancel();
  };
  // Escape stops the answer (or the picture) being made, once no dialog is open over it.
  useEscape(() => void stop(), { active: signedIn && (!!running || !!imageRunning), layer: ESCAPE_PAGE });

  if (!signedIn) {
    return (
      <div className="page page-center">
        <div className="empty">
          <div className="empty-icon"><ChatIcon /></div>
          <h1>登录后开始对话</h1>
          <p>{provider === null ? '正在读取账户状态…' : '对话使用你账户的模型额度。登录后即可提问、上传图片和联网搜索。'}</p>
          {provider !== null && (
            <button className="button button-primary" onClick={onLogin}>去登录</button>
          )}
        </div>
      </div>
    );
  }

  return (
    <div className="chat-layout">
      <ConversationList snapshot={conversations} />
      <div className="chat">
      <header className="chat-header">
        <div>
          <h1 title={conversation.title}>{conversation.title}</h1>
          {workspace && <span className="chat-workspace" title={workspace}>工作区 · {folderName(workspace)}</span>}
        </div>
        <div className="chat-header-actions">
          <select className="select" value={model} onChange={(e) => setModel(e.target.value)} aria-label="模型">
            {models.models.map((m) => (
              <option key={m.id} value={m.id}>{m.name}</option>
            ))}
          </select>
          <button className={`button button-small${gallery ? ' on' : ''}`} onClick={() => setGallery((v) => !v)} aria-pressed={gallery}>
            <ImageIcon /> 图库
          </button>
        </div>
      </header>

      <div className="chat-scroll" ref={follow.ref} onScroll={follow.onScroll}>
        {chat.messages.length === 0 && images.turns.length === 0 && earlier.length === 0 ? (
          <div className="chat-welcome">
            <h2>{provider?.username ? `${provider.username}，你好` : '你好'}</h2>
            <p>今天想聊点什么？可以粘贴或附加图片，也可以打开联网搜索。</p>
            <div className="suggestions">
              {['帮我写一段 Python 脚本，批量重命名文件夹里的图片', '用三句话解释什么是向量数据库', '把这段需求整理成任务清单'].map((s) => (
                <button key={s} className="suggestion" onClick={() => setDraft(s)}>{s}</button>
              ))}
            </div>
          </div>
        ) : (
          <div className="messages">
            {imageTurnsAfter(0)}
            {chat.messages.map((message, index) => [
              message.kind === 'user' ? (
                <div key={message.id} className="msg msg-user">
                  {message.images.length > 0 && (
                    <div className="msg-images">
                      {message.images.map((src, i) =>
                        src === OMITTED_IMAGE ? (
                          <span key={i} className="msg-image-omitted">图片未保存</span>
                        ) : (
                          <img key={i} src={src} alt={`附图 ${i + 1}`} />
                        ),
                      )}
                    </div>
                  )}
                  {message.text && <div className="bubble">{message.text}</div>}
                </div>
              ) : (
                <Answer
                  key={message.id}
                  answer={message}
                  project={workspace}
                  onLogin={onLogin}
                  onRetry={
                    index === chat.messages.length - 1 && !running
                      ? () => void conversationStore.retry(message.requestId, { model, webSearch: searching })
                      : null
                  }
                />
              ),
              imageTurnsAfter(index + 1),
            ])}
          </div>
        )}
      </div>
      {!follow.atEnd && (
        <button className="button button-small to-end" onClick={follow.toEnd}>回到底部</button>
      )}

      {gallery && <GalleryPanel threadId={imageThread} version={images.finished} onClose={() => setGallery(false)} />}
      {large && <ImageLightbox src={large} onClose={() => setLarge(null)} />}

      <div className="composer-wrap">
        <Composer
          placeholder="输入消息，Enter 发送，Shift + Enter 换行"
          label="消息"
          imageInputId="image-input"
          busy={!!running || !!imageRunning}
          stop={{ label: '停止生成', title: '停止生成' }}
          imageGeneration
          autoFocus
          onSend={(text, pictures, image) => (image ? generate(text, pictures, image) : send(text, pictures))}
          onStop={() => void stop()}
          draft={draft}
          onDraftChange={setDraft}
          pictureTarget="chat"
          tools={
            <button
              className={`chip${searching ? ' on' : ''}`}
              onClick={() => setWebSearch(!webSearch)}
              aria-pressed={searching}
              disabled={!canSearch}
              title={canSearch ? undefined : '当前模型不支持联网搜索'}
            >
              <GlobeIcon /> 联网搜索
            </button>
          }
        />
        <p className="composer-note">回答由模型生成，请核实重要信息。</p>
      </div>
      </div>
    </div>
  );
}

function Answer({
  answer,
  project,
  onRetry,
  onLogin,
}: {
  answer: AnswerMessage;
  project: string | null;
  onRetry: (() => void) | null;
  onLogin: () => void;
}) {
  const html = useMarkdown(answer.text);
  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    const link = (event.target as HTMLElement).closest('a');
    if (!link) return;
    event.preventDefault();
    const href = link.getAttribute('href');
    if (href && /^https?:/i.test(href)) {
      core.openExternalUrl(href).catch((failure) => console.warn('open_external_url:', errorText(failure)));
    }
  };
  return (
    <div className="msg msg-answer" data-status={answer.status} data-request={answer.requestId}>
      {answer.notices.map((notice, i) => (
        <div className="notice" key={i}><GlobeIcon /> {notice}</div>
      ))}
      {answer.retry && (
        <div className="notice notice-retry" role="status" title={answer.retry.reason ?? undefined}>
          {retryText(answer.retry.attempt, answer.retry.maxAttempts)}
        </div>
      )}
      {answer.text ? (
        html === null ? (
          <div className="markdown">{answer.text}</div>
        ) : (
          <RichMarkdown html={html} project={project} onClick={onClick} />
        )
      ) : answer.status === 'waiting' ? (
        <div className="typing" aria-label="正在思考"><span /><span /><span /></div>
      ) : null}
      {/* While text arrives the cursor follows its last line (styles.css); before any, it stands alone. */}
      {answer.status === 'streaming' && !answer.text && <span className="cursor" aria-hidden="true" />}
      {answer.status === 'error' && (
        <div className="answer-error" role="alert" title={answer.error ?? undefined}>
          {needsSignIn(answer.error) ? <SignInAgain onLogin={onLogin} /> : <span>{answer.error}</span>}
          {onRetry && !needsSignIn(answer.error) && <button className="button button-small" onClick={onRetry}>重试</button>}
        </div>
      )}
      {answer.status === 'cancelled' && <div className="answer-meta answer-stopped">已停止</div>}
      {answer.status !== 'waiting' && answer.status !== 'streaming' && answer.text.trim() !== '' && <CopyAnswer text={answer.text} />}
    </div>
  );
}

/** Copies the answer's Markdown text; says so for a moment. */
function CopyAnswer({ text }: { text: string }) {
  const [state, setState] = useState<'idle' | 'copied' | 'failed'>('idle');
  useEffect(() => {
    if (state === 'idle') return;
    const timer = setTimeout(() => setState('idle'), 1600);
    return () => clearTimeout(timer);
  }, [state]);
  return (
    <div className="answer-actions">
      <button
        className="link answer-copy"
        onClick={() => copyText(text).then(() => setState('copied'), () => setState('failed'))}
        aria-label="复制回答"
      >
        {state === 'copied' ? '已复制' : state === 'failed' ? '无法复制' : '复制'}
      </button>
    </div>
  );
}
