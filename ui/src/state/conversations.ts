// The chat's conversations, kept above the views: a stream keeps arriving while another view shows, and the
// list outlives the window in the durable entry "orvendale-local-conversations-v1".
import type { ChatEvent, ChatMessageInput } from '../core';
import type { CommandArgs } from '../generated/commands';
import {
  addTurn,
  applyChatEvent,
  cancelRequest,
  conversationFor,
  emptyChat,
  failRequest,
  runningRequest,
  type AnswerMessage,
  type ChatMessage,
  type ChatState,
  type UserMessage,
} from './chat';
import { noteRefusal } from './session';

export const CONVERSATIONS_KEY = 'orvendale-local-conversations-v1';
/** The newest conversations kept across restarts; older ones are dropped when the list is saved. */
export const MAX_KEPT_CONVERSATIONS = 50;
/** The last messages of a conversation kept across restarts. */
export const MAX_KEPT_MESSAGES = 200;
/** A message's text beyond this many characters is cut when it is kept. */
export const MAX_KEPT_TEXT = 60_000;
/** A picture (data URL) longer than this is not kept inline; the message says a picture was there. */
export const MAX_KEPT_IMAGE = 300_000;
/** The whole saved entry stays under this many characters: the oldest conversations go first. */
export const MAX_KEPT_TOTAL = 4_000_000;
export const OMITTED_IMAGE = 'omitted';
export const INTERRUPTED_TEXT = '回答未完成：程序在回答结束前关闭';

export interface Conversation {
  id: string;
  title: string;
  /** A title the user gave; the first question's text otherwise. */
  named: boolean;
  createdAt: number;
  updatedAt: number;
  /** The conversation's image thread (its generations and gallery). */
  imageThread: string;
  /** An image was asked for here: the conversation has content even without a chat message. */
  images: boolean;
  chat: ChatState;
}

/** A conversation with nothing in it: no chat message and no image request. */
export const isBlank = (conversation: Conversation) => conversation.chat.messages.length === 0 && !conversation.images;

export interface ConversationsSnapshot {
  /** Newest first. */
  order: string[];
  conversations: Record<string, Conversation>;
  activeId: string;
}

export const DEFAULT_TITLE = '新对话';

export function titleFrom(text: string): string {
  const line = text.trim().split('\n')[0]!.trim();
  if (!line) return DEFAULT_TITLE;
  return line.length > 24 ? `${line.slice(0, 24)}…` : line;
}

// ---- The kept form -------------------------------------------------------------------------------------

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const str = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);
const num = (value: unknown, fallback: number): number => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const cut = (text: string) => (text.length > MAX_KEPT_TEXT ? text.slice(0, MAX_KEPT_TEXT) : text);

function keptMessage(message: ChatMessage): Json {
  if (message.kind === 'user') {
    const images = message.images.map((src) => (src.startsWith('data:image/') && src.length <= MAX_KEPT_IMAGE ? src : OMITTED_IMAGE));
    return { kind: 'user', id: message.id, text: cut(message.text), images };
  }
  // An answer still running when the window goes is kept as interrupted: no stream will finish it later.
  const running = message.status === 'waiting' || message.status === 'streaming';
  return {
    kind: 'answer',
    id: message.id,
    requestId: message.requestId,
    model: message.model,
    text: cut(message.text),
    status: running ? 'error' : message.status,
    error: running ? INTERRUPTED_TEXT : message.error,
  };
}

/** The conversations as the durable entry keeps them, newest first, within the bounds above. */
export function keptConversations(snapshot: ConversationsSnapshot): Json {
  const list: Json[] = [];
  let total = 0;
  for (const id of snapshot.order) {
    if (list.length >= MAX_KEPT_CONVERSATIONS) break;
    const conversation = snapshot.conversations[id];
    if (!conversation || isBlank(conversation)) continue;
    const kept = {
      id: conversation.id,
      title: conversation.title,
      named: conversation.named,
      createdAt: conversation.createdAt,
      updatedAt: conversation.updatedAt,
      imageThread: conversation.imageThread,
      ...(conversation.images ? { images: true } : {}),
      messages: conversation.chat.messages.slice(-MAX_KEPT_MESSAGES).map(keptMessage),
    };
    const size = JSON.stringify(kept).length;
    if (total + size > MAX_KEPT_TOTAL) break;
    total += size;
    list.push(kept);
  }
  return { version: 1, activeId: snapshot.activeId, conversations: list };
}

function readMessage(value: unknown): ChatMessage | null {
  if (!isObject(value) || typeof value.id !== 'string') return null;
  if (value.kind === 'user') {
    const images = Array.isArray(value.images)
      ? value.images.filter((src): src is string => typeof src === 'string' && (src === OMITTED_IMAGE || src.startsWith('data:image/')))
      : [];
    return { kind: 'user', id: value.id, text: cut(str(value.text)), images: images.slice(0, 5) };
  }
  if (value.kind === 'answer' && typeof value.requestId === 'string') {
    const status = value.status === 'done' || value.status === 'cancelled' ? value.status : 'error';
    return {
      kind: 'answer',
      id: value.id,
      requestId: value.requestId,
      model: str(value.model),
      text: cut(str(value.text)),
      status,
      error: status === 'error' ? str(value.error, INTERRUPTED_TEXT) || INTERRUPTED_TEXT : null,
      retry: null,
      notices: [],
    };
  }
  return null;
}

/** Reads the durable entry; anything malformed is left out rather than failing the whole list. */
export function readKeptConversations(value: unknown): { list: Conversation[]; activeId: string | null } {
  if (!isObject(value) || !Array.isArray(value.conversations)) return { list: [], activeId: null };
  const list: Conversation[] = [];
  const seen = new Set<string>();
  for (const item of value.conversations.slice(0, MAX_KEPT_CONVERSATIONS)) {
    if (!isObject(item) || typeof item.id !== 'string' || item.id === '' || seen.has(item.id) || !Array.isArray(item.messages)) continue;
    const messages = item.messages.slice(-MAX_KEPT_MESSAGES).map(readMessage).filter((m): m is ChatMessage => m !== null);
    // The image turns live in the image history; the conversation only says it has some.
    const images = item.images === true && typeof item.imageThread === 'string' && item.imageThread !== '';
    if (messages.length === 0 && !images) continue;
    seen.add(item.id);
    const createdAt = num(item.createdAt, 0);
    list.push({
      id: item.id,
      title: str(item.title).trim() || DEFAULT_TITLE,
      named: item.named === true,
      createdAt,
      updatedAt: num(item.updatedAt, createdAt),
      imageThread: str(item.imageThread) || item.id,
      images,
      chat: { messages },
    });
  }
  return { list, activeId: typeof value.activeId === 'string' ? value.activeId : null };
}

// ---- The store -----------------------------------------------------------------------------------------

export interface ConversationDeps {
  chatStream(args: CommandArgs<'chat_stream'>): Promise<unknown>;
  chatCancel(requestId: string): Promise<unknown>;
  listen(handler: (event: ChatEvent) => void): () => void;
  /** The durable entry: read once loaded, written on every lasting change. */
  loadKept(): Promise<unknown>;
  saveKept(value: unknown): void;
  newId?: () => string;
  now?: () => number;
  errorText?: (error: unknown) => string;
  /** An answer finished with the model's usage (the `complete` event). */
  onAnswered?: (answer: AnswerMessage, usage: unknown) => void;
}

export interface SendOptions {
  model: string;
  webSearch: boolean;
}

const plainError = (error: unknown) => (error instanceof Error ? error.message : typeof error === 'string' ? error : String(error));

export class ConversationStore {
  private snapshot: ConversationsSnapshot;
  private listeners = new Set<() => void>();
  private stopListening: (() => void) | null = null;
  private loading: Promise<void> | null = null;
  private loaded = false;
  private newId: () => string;
  private now: () => number;
  private errorText: (error: unknown) => string;

  constructor(private deps: ConversationDeps) {
    this.newId = deps.newId ?? (() => crypto.randomUUID());
    this.now = deps.now ?? Date.now;
    this.errorText = deps.errorText ?? plainError;
    const first = this.blank();
    this.snapshot = { order: [first.id], conversations: { [first.id]: first }, activeId: first.id };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getSnapshot = (): ConversationsSnapshot => this.snapshot;

  get active(): Conversation {
    return this.snapshot.conversations[this.snapshot.activeId]!;
  }

  /** Follows the chat events from now on, whatever view shows, and reads the kept list once. */
  start(): Promise<void> {
    this.stopListening ??= this.deps.listen((event) => this.receive(event));
    // A list that could not be read is never written over: nothing is saved until it has been read.
    this.loading ??= this.deps.loadKept().then(
      (value) => {
        this.loaded = true;
        this.adoptKept(value);
      },
      () => undefined,
    );
    return this.loading;
  }

  stop() {
    this.stopListening?.();
    this.stopListening = null;
  }

  receive(event: ChatEvent) {
    if (!event || typeof event.requestId !== 'string') return;
    const owner = this.ownerOf(event.requestId);
    if (!owner) return;
    const before = owner.chat.messages.find((m): m is AnswerMessage => m.kind === 'answer' && m.requestId === event.requestId);
    const chat = applyChatEvent(owner.chat, event);
    if (chat === owner.chat) return;
    // Counted here, whatever view shows: the program's banner names the refusal on every screen.
    if (event.type === 'error') noteRefusal(event.error, 'model');
    const lasting = event.type === 'complete' || event.type === 'error';
    this.put({ ...owner, chat, updatedAt: lasting ? this.now() : owner.updatedAt }, lasting);
    if (event.type === 'complete' && before && before.status !== 'done') {
      const after = chat.messages.find((m): m is AnswerMessage => m.kind === 'answer' && m.requestId === event.requestId);
      if (after) this.deps.onAnswered?.(after, event.usage);
    }
  }

  /** Sends a message in the active conversation; nothing while its answer still runs. */
  async send(text: string, images: string[], options: SendOptions): Promise<void> {
    const conversation = this.active;
    if ((text === '' && images.length === 0) || runningRequest(conversation.chat)) return;
    const requestId = `chat-${this.newId()}`;
    const messages = conversationFor(conversation.chat, text, images);
    const user: UserMessage = { kind: 'user', id: `u-${requestId}`, text, images };
    const first = isBlank(conversation);
    this.put(
      {
        ...conversation,
        chat: addTurn(conversation.chat, user, requestId, options.model),
        title: first && !conversation.named ? titleFrom(text || '图片') : conversation.title,
        updatedAt: this.now(),
      },
      true,
      true,
    );
    await this.stream(requestId, options, messages);
  }

  /** Asks again after a failed answer: the failed turn goes, its question is sent once more. */
  async retry(requestId: string, options: SendOptions): Promise<void> {
    const owner = this.ownerOf(requestId);
    if (!owner || owner.id !== this.snapshot.activeId || runningRequest(owner.chat)) return;
    const at = owner.chat.messages.findIndex((m) => m.kind === 'answer' && m.requestId === requestId);
    const question = owner.chat.messages[at - 1];
    if (at < 1 || question?.kind !== 'user') return;
    const images = question.images.filter((src) => src !== OMITTED_IMAGE);
    const chat = { messages: [...owner.chat.messages.slice(0, at - 1), ...owner.chat.messages.slice(at + 1)] };
    this.put({ ...owner, chat }, false);
    await this.send(question.text, images, options);
  }

  /** Stops the active conversation's running answer. */
  async cancel(): Promise<void> {
    const conversation = this.active;
    const running = runningRequest(conversation.chat);
    if (!running) return;
    this.put({ ...conversation, chat: cancelRequest(conversation.chat, running) }, true);
    try {
      await this.deps.chatCancel(running);
    } catch (failure) {
      console.warn('chat_cancel:', this.errorText(failure));
    }
  }

  /**
   * An image was asked for in the conversation of this image thread: it is kept and listed first from now on,
   * and a first request names it.
   */
  noteImageRequest(imageThread: string, prompt: string) {
    const conversation = this.withImageThread(imageThread);
    if (!conversation) return;
    const title = isBlank(conversation) && !conversation.named ? titleFrom(prompt || '图片') : conversation.title;
    this.put({ ...conversation, images: true, title, updatedAt: this.now() }, true, true);
  }

  /**
   * Shows the conversation of an image thread (as the past tasks list it); one the list no longer holds comes
   * back under that thread, its turns read from the image history. Answers the conversation's id.
   */
  async openImageThread(imageThread: string, title: string): Promise<string> {
    // The kept list may hold it: known only once it has been read.
    if (this.loading) await this.loading;
    const known = this.withImageThread(imageThread);
    if (known) {
      this.select(known.id);
      return known.id;
    }
    const now = this.now();
    const revived: Conversation = {
      ...this.blank(),
      title: title.trim().slice(0, 80) || DEFAULT_TITLE,
      named: false,
      createdAt: now,
      updatedAt: now,
      imageThread,
      images: true,
    };
    this.put(revived, true, true);
    this.select(revived.id);
    return revived.id;
  }

  /** Shows an empty conversation: the active one when it is still empty, else a new one. */
  create() {
    if (isBlank(this.active)) return;
    const next = this.blank();
    this.set(
      {
        order: [next.id, ...this.snapshot.order],
        conversations: { ...this.snapshot.conversations, [next.id]: next },
        activeId: next.id,
      },
      true,
    );
  }

  select(id: string) {
    if (!this.snapshot.conversations[id] || id === this.snapshot.activeId) return;
    // An empty conversation left behind is not listed.
    const left = this.active;
    let { order, conversations } = this.snapshot;
    if (isBlank(left)) {
      order = order.filter((known) => known !== left.id);
      const { [left.id]: _gone, ...rest } = conversations;
      conversations = rest;
    }
    this.set({ order, conversations, activeId: id }, true);
  }

  rename(id: string, title: string) {
    const conversation = this.snapshot.conversations[id];
    const trimmed = title.trim().slice(0, 80);
    if (!conversation || trimmed === '' || trimmed === conversation.title) return;
    this.put({ ...conversation, title: trimmed, named: true }, true);
  }

  /** Deletes a conversation; a running answer in it is stopped first. */
  async remove(id: string): Promise<void> {
    const conversation = this.snapshot.conversations[id];
    if (!conversation) return;
    const running = runningRequest(conversation.chat);
    const order = this.snapshot.order.filter((known) => known !== id);
    const { [id]: _gone, ...conversations } = this.snapshot.conversations;
    let activeId = this.snapshot.activeId;
    if (activeId === id) {
      const next = order.find((known) => !isBlank(conversations[known]!)) ?? null;
      if (next) activeId = next;
      else {
        const blank = this.blank();
        conversations[blank.id] = blank;
        order.unshift(blank.id);
        activeId = blank.id;
      }
    }
    this.set({ order, conversations, activeId }, true);
    if (running) {
      try {
        await this.deps.chatCancel(running);
      } catch (failure) {
        console.warn('chat_cancel:', this.errorText(failure));
      }
    }
  }

  private async stream(requestId: string, options: SendOptions, messages: ChatMessageInput[]) {
    try {
      await this.deps.chatStream({ requestId, model: options.model, effort: 'medium', messages, webSearch: options.webSearch, fastMode: false });
    } catch (failure) {
      const owner = this.ownerOf(requestId);
      if (owner) this.put({ ...owner, chat: failRequest(owner.chat, requestId, this.errorText(failure)) }, true);
    }
  }

  private adoptKept(value: unknown) {
    const { list, activeId } = readKeptConversations(value);
    const current = this.snapshot;
    // What this window did before the list arrived stays, listed first.
    const mine = current.order.filter((id) => !isBlank(current.conversations[id]!));
    if (list.length === 0) {
      if (mine.length > 0) this.set(current, true);
      return;
    }
    const conversations: Record<string, Conversation> = {};
    for (const conversation of list) conversations[conversation.id] = conversation;
    for (const id of mine) conversations[id] = current.conversations[id]!;
    const order = [...mine, ...list.map((c) => c.id).filter((id) => !mine.includes(id))];
    let active = current.activeId;
    if (isBlank(this.active)) {
      if (activeId && conversations[activeId]) active = activeId;
      else {
        const blank = this.active;
        conversations[blank.id] = blank;
        order.unshift(blank.id);
      }
    }
    this.set({ order, conversations, activeId: active }, mine.length > 0);
  }

  /** The conversation whose image thread this is, or null. */
  withImageThread(imageThread: string): Conversation | null {
    for (const id of this.snapshot.order) {
      const conversation = this.snapshot.conversations[id]!;
      if (conversation.imageThread === imageThread) return conversation;
    }
    return null;
  }

  private ownerOf(requestId: string): Conversation | null {
    for (const id of this.snapshot.order) {
      const conversation = this.snapshot.conversations[id]!;
      if (conversation.chat.messages.some((m) => m.kind === 'answer' && m.requestId === requestId)) return conversation;
    }
    return null;
  }

  private blank(): Conversation {
    const id = `conv-${this.newId()}`;
    const now = this.now();
    return { id, title: DEFAULT_TITLE, named: false, createdAt: now, updatedAt: now, imageThread: this.newId(), images: false, chat: emptyChat };
  }

  /** Replaces one conversation; `toFront` lists it first (a new message). */
  private put(conversation: Conversation, lasting: boolean, toFront = false) {
    const order = toFront ? [conversation.id, ...this.snapshot.order.filter((id) => id !== conversation.id)] : this.snapshot.order;
    this.set({ ...this.snapshot, order, conversations: { ...this.snapshot.conversations, [conversation.id]: conversation } }, lasting);
  }

  /** Every change shows at once; only lasting ones (not each streamed piece) are written out. */
  private set(snapshot: ConversationsSnapshot, lasting: boolean) {
    this.snapshot = snapshot;
    if (lasting && this.loaded) this.deps.saveKept(keptConversations(snapshot));
    for (const listener of [...this.listeners]) listener();
  }
}
