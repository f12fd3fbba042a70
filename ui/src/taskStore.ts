// The page's one task store. Task events are followed from the start, whatever view shows, so the store lives
// apart from the tasks view's code, which is loaded when that view is first shown.
import { errorText, listenWithRetry } from './bridge';
import { invoke } from './generated/commands';
import { announceTaskSettled } from './state/taskSettled';
import { announceTaskClosed, onTaskClosedElsewhere } from './state/taskClosed';
import { TaskStore, type TaskState } from './state/tasks';
import { usageReporter } from './usageReporter';

type SentPrompt = { requestId: string; text: string; images: string[] };

let keepSentPrompt: ((task: TaskState, sent: SentPrompt) => void) | null = null;

/** Who keeps a sent prompt's pictures: the tasks view's code, from which every prompt is sent. */
export function onTaskPromptSent(keep: (task: TaskState, sent: SentPrompt) => void): void {
  keepSentPrompt = keep;
}

export const taskStore = new TaskStore(
  { invoke: invoke, listen: (name, handler) => listenWithRetry(name, handler) },
  {
    errorText,
    onSettled: announceTaskSettled,
    onClosed: announceTaskClosed,
    onPrompt: (task, sent) => keepSentPrompt?.(task, sent),
    onAnswer: (_task, answer) => void usageReporter.report({ requestId: answer.id, model: answer.model, source: 'task' }, answer.usage),
  },
);
// Lives as long as the page: every window shows a task closed in another one.
if (typeof window !== 'undefined') onTaskClosedElsewhere((taskId) => taskStore.markClosed(taskId));
