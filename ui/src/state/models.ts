// The models the interface offers, for chat and for agent tasks alike: one list, so a model added for one
// is offered by both.

export interface ModelChoice {
  id: string;
  name: string;
  api: 'openai-responses' | 'anthropic-messages';
}

export const MODELS: ModelChoice[] = [
  { id: 'gpt-5.2', name: 'GPT-5.2', api: 'openai-responses' },
  { id: 'gpt-5-mini', name: 'GPT-5 mini', api: 'openai-responses' },
  { id: 'claude-sonnet-4-5', name: 'Claude Sonnet 4.5', api: 'anthropic-messages' },
];

export const DEFAULT_MODEL = MODELS[0]!.id;
