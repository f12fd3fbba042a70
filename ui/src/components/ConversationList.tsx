import { useState } from 'react';
import { conversationStore } from '../conversationStore';
import { isBusy } from '../state/chat';
import { DEFAULT_TITLE, isBlank, type ConversationsSnapshot } from '../state/conversations';
import { ConfirmDialog } from './ConfirmDialog';
import { PlusIcon } from './icons';

/** The chat's conversations, newest first: open one, start a new one, rename or delete. */
export function ConversationList({ snapshot }: { snapshot: ConversationsSnapshot }) {
  const [editing, setEditing] = useState<{ id: string; title: string } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const listed = snapshot.order.map((id) => snapshot.conversations[id]!).filter((c) => !isBlank(c) || c.id === snapshot.activeId);
  const finishRename = () => {
    if (editing) conversationStore.rename(editing.id, editing.title);
    setEditing(null);
  };
  return (
    <nav className="conversation-list" aria-label="对话列表">
      <button className="button button-small conversation-new" onClick={() => conversationStore.create()}>
        <PlusIcon /> 新对话
      </button>
      <ul>
        {listed.map((conversation) => {
          const active = conversation.id === snapshot.activeId;
          return (
            <li key={conversation.id} className={`conversation-item${active ? ' active' : ''}`} data-conversation={conversation.id}>
              {editing?.id === conversation.id ? (
                <input
                  className="input conversation-rename"
                  aria-label="对话名称"
                  value={editing.title}
                  maxLength={80}
                  autoFocus
                  onChange={(e) => setEditing({ id: conversation.id, title: e.target.value })}
                  onBlur={finishRename}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') finishRename();
                    if (e.key === 'Escape') {
                      e.stopPropagation();
                      setEditing(null);
                    }
                  }}
                />
              ) : (
                <button
                  className="conversation-open"
                  aria-current={active ? 'true' : undefined}
                  title={conversation.title}
                  onClick={() => conversationStore.select(conversation.id)}
                >
                  <span className="conversation-title">{conversation.title || DEFAULT_TITLE}</span>
                  {isBusy(conversation.chat) && <span className="conversation-live" aria-label="正在回答" />}
                </button>
              )}
              {!isBlank(conversation) && editing?.id !== conversation.id && (
                <span className="conversation-actions">
                  <button className="link" onClick={() => setEditing({ id: conversation.id, title: conversation.title })} aria-label={`重命名 ${conversation.title}`}>
                    重命名
                  </button>
                  <button className="link link-danger" onClick={() => setDeleting(conversation.id)} aria-label={`删除 ${conversation.title}`}>
                    删除
                  </button>
                </span>
              )}
            </li>
          );
        })}
      </ul>
      {deleting && (
        <ConfirmDialog
          title="删除对话"
          body={`删除“${snapshot.conversations[deleting]?.title ?? ''}”后无法恢复。`}
          confirm="删除"
          onConfirm={() => {
            void conversationStore.remove(deleting);
            setDeleting(null);
          }}
          onCancel={() => setDeleting(null)}
        />
      )}
    </nav>
  );
}
