// The one conversation store of the main window, over the chat commands and the durable state.
import { errorText } from './bridge';
import { core, onChatEvent } from './core';
import { durableStore } from './durableStore';
import { CONVERSATIONS_KEY, ConversationStore } from './state/conversations';
import { usageReporter } from './usageReporter';

export const conversationStore = new ConversationStore({
  chatStream: (args) => core.chatStream(args),
  chatCancel: (requestId) => core.chatCancel(requestId),
  listen: (handler) => onChatEvent(handler),
  loadKept: async () => {
    await durableStore.load();
    if (!durableStore.loaded) throw new Error(durableStore.error ?? '工作区状态不可用');
    return durableStore.getJson<unknown>(CONVERSATIONS_KEY, null);
  },
  saveKept: (value) => durableStore.setJson(CONVERSATIONS_KEY, value),
  errorText,
  onAnswered: (answer, usage) => void usageReporter.report({ requestId: answer.requestId, model: answer.model, source: 'chat' }, usage),
});
