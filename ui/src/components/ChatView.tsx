import { useEffect, useRef, useState, type MouseEvent } from 'react';
import { useTakeReferences } from '../state/references';
import { errorText } from '../bridge';
import { needsSignIn } from '../state/session';
import { SignInAgain } from './SignInAgain';
import { core, onChatEvent, type ProviderStatus } from '../core';
import { useMarkdown } from '../markdownLoader';
import {
  addTurn,
  applyChatEvent,
  cancelRequest,
  conversationFor,
  emptyChat,
  failRequest,
  runningRequest,
  type AnswerMessage,
  type ChatState,
} from '../state/chat';
import { DEFAULT_MODEL, MODELS } from '../state/models';
import { folderName, newRequestId } from '../state/prefs';
import { RichMarkdown } from './CodeActions';
import { newImageId, type ImageOptions } from '../state/images';
import { Composer } from './Composer';
import { ChatIcon, GlobeIcon, ImageIcon, PlusIcon } from './icons';
import { GalleryPanel, ImageLightbox, ImageTurnView, useImageThread } from './ImageViews';

interface Props {
  signedIn: boolean;
  provider: ProviderStatus | null;
  workspace: string | null;
  onLogin: () => void;
}

export function ChatView({ signedIn, provider, workspace, onLogin }: Props) {
  const [chat, setChat] = useState<ChatState>(emptyChat);
  const [draft, setDraft] = useState('');
  useTakeReferences('chat', setDraft);
  const [model, setModel] = useState(DEFAULT_MODEL);
  const [webSearch, setWebSearch] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const running = runningRequest(chat);
  // The conversation's image thread: its generations, its gallery and its entry in the image history.
  const [imageThread, setImageThread] = useState(newImageId);
  const images = useImageThread(imageThread);
  const [gallery, setGallery] = useState(false);
  const [large, setLarge] = useState<string | null>(null);

  useEffect(() => onChatEvent((event) => setChat((state) => applyChatEvent(state, event))), []);

  useEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [chat, images.turns]);

  const send = async (text: string, images: string[]) => {
    if ((text === '' && images.length === 0) || running || imageRunning) return;
    const requestId = newRequestId();
    const messages = conversationFor(chat, text, images);
    setChat((state) => addTurn(state, { kind: 'user', id: `u-${requestId}`, text, images }, requestId, model));
    try {
      await core.chatStream({ requestId, model, effort: 'medium', messages, webSearch, fastMode: false });
    } catch (failure) {
      setChat((state) => failRequest(state, requestId, errorText(failure)));
    }
  };

  const imageRunning = images.running;
  const generate = (prompt: string, references: string[], options: ImageOptions) => {
    if (running || prompt === '') return;
    void images.generate({ prompt, referenceImages: references, options, after: chat.messages.length, workspace });
  };

  const imageTurnsAfter = (after: number) =>
    images.turns
      .filter((turn) => turn.after === after)
      .map((turn) => <ImageTurnView key={turn.callId} turn={turn} onStop={images.stop} onOpen={setLarge} />);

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
    if (!running) return;
    setChat((state) => cancelRequest(state, running));
    try {
      await core.chatCancel(running);
    } catch (failure) {
      console.warn('chat_cancel:', errorText(failure));
    }
  };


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
    <div className="chat">
      <header className="chat-header">
        <div>
          <h1>对话</h1>
          {workspace && <span className="chat-workspace" title={workspace}>工作区 · {folderName(workspace)}</span>}
        </div>
        <div className="chat-header-actions">
          <select className="select" value={model} onChange={(e) => setModel(e.target.value)} aria-label="模型">
            {MODELS.map((m) => (
              <option key={m.id} value={m.id}>{m.name}</option>
            ))}
          </select>
          <button className={`button button-small${gallery ? ' on' : ''}`} onClick={() => setGallery((v) => !v)} aria-pressed={gallery}>
            <ImageIcon /> 图库
          </button>
          <button
            className="button button-small"
            onClick={() => {
              setChat(emptyChat);
              setImageThread(newImageId());
            }}
            disabled={!!running || !!imageRunning}
          >
            <PlusIcon /> 新对话
          </button>
        </div>
      </header>

      <div className="chat-scroll" ref={scroller}>
        {chat.messages.length === 0 && images.turns.length === 0 ? (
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
                      {message.images.map((src, i) => <img key={i} src={src} alt={`附图 ${i + 1}`} />)}
                    </div>
                  )}
                  {message.text && <div className="bubble">{message.text}</div>}
                </div>
              ) : (
                <Answer key={message.id} answer={message} project={workspace} onLogin={onLogin} />
              ),
              imageTurnsAfter(index + 1),
            ])}
          </div>
        )}
      </div>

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
          onSend={(text, pictures, image) => (image ? generate(text, pictures, image) : void send(text, pictures))}
          onStop={() => void stop()}
          draft={draft}
          onDraftChange={setDraft}
          pictureTarget="chat"
          tools={
            <button
              className={`chip${webSearch ? ' on' : ''}`}
              onClick={() => setWebSearch((v) => !v)}
              aria-pressed={webSearch}
            >
              <GlobeIcon /> 联网搜索
            </button>
          }
        />
        <p className="composer-note">回答由模型生成，请核实重要信息。</p>
      </div>
    </div>
  );
}

function Answer({ answer, project, onLogin }: { answer: AnswerMessage; project: string | null; onLogin: () => void }) {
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
        <div className="notice notice-retry" role="status">
          连接不稳定，正在重试（第 {answer.retry.attempt}/{answer.retry.maxAttempts} 次）
          {answer.retry.reason ? `：${answer.retry.reason}` : ''}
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
          {needsSignIn(answer.error) ? <SignInAgain onLogin={onLogin} /> : answer.error}
        </div>
      )}
      {answer.status === 'cancelled' && <div className="answer-meta">已停止生成</div>}
    </div>
  );
}
