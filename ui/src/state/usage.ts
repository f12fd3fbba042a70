// Token usage of model answers, reported to the account service (`billing_sync`) after each answer, so that
// the usage summary and the balance follow what was used.
import type { Invoke } from '../generated/commands';


/** The service takes 1 to 200 records a call. */
export const MAX_SYNC_BATCH = 200;
/** Records that could not be sent are kept for the next report, up to this many (the oldest go first). */
export const MAX_PENDING_RECORDS = 1000;

export interface UsageRecord {
  /** The answer's request id: the service recognises a record sent twice by it. */
  id: string;
  source: 'chat' | 'task';
  model: string;
  inputTokens: number;
  outputTokens: number;
  /** Points by the service's prices, when they are known. */
  points?: number;
  createdAt: string;
}

export interface Price {
  input: number;
  output: number;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const count = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 ? Math.min(Math.floor(value), 1e12) : null;

/**
 * The tokens of a model's usage, in the forms the model services write it (Responses and Messages:
 * input_tokens/output_tokens; Chat Completions: prompt_tokens/completion_tokens; the agent runtime:
 * input/output); null when it names none.
 */
export function readTokens(usage: unknown): { inputTokens: number; outputTokens: number } | null {
  if (!isObject(usage)) return null;
  const input = count(usage.input_tokens) ?? count(usage.prompt_tokens) ?? count(usage.inputTokens) ?? count(usage.input);
  const output = count(usage.output_tokens) ?? count(usage.completion_tokens) ?? count(usage.outputTokens) ?? count(usage.output);
  if (input === null && output === null) return null;
  return { inputTokens: input ?? 0, outputTokens: output ?? 0 };
}

/** The prices of `billing_pricing`'s answer by model id: points per thousand tokens. */
export function readPrices(document: unknown): Map<string, Price> {
  const prices = new Map<string, Price>();
  const data = isObject(document) && 'data' in document ? document.data : document;
  const models = isObject(data) && Array.isArray(data.models) ? data.models : [];
  for (const entry of models.slice(0, 500)) {
    if (!isObject(entry) || typeof entry.modelId !== 'string') continue;
    const input = typeof entry.inputPointsPer1kTokens === 'number' ? entry.inputPointsPer1kTokens : null;
    const output = typeof entry.outputPointsPer1kTokens === 'number' ? entry.outputPointsPer1kTokens : null;
    if (input === null || output === null || !Number.isFinite(input) || !Number.isFinite(output)) continue;
    prices.set(entry.modelId, { input, output });
  }
  return prices;
}

export function usageRecord(
  answer: { requestId: string; model: string; source: UsageRecord['source'] },
  usage: unknown,
  price: Price | undefined,
  now: Date,
): UsageRecord | null {
  const tokens = readTokens(usage);
  if (!tokens || answer.requestId === '') return null;
  const record: UsageRecord = { id: answer.requestId, source: answer.source, model: answer.model, ...tokens, createdAt: now.toISOString() };
  if (price) record.points = Math.round(((tokens.inputTokens * price.input + tokens.outputTokens * price.output) / 1000) * 10000) / 10000;
  return record;
}

export interface UsageDeps {
  invoke: Invoke;
  deviceId(): string;
  now?: () => Date;
  /** Told after records reached the service, so views showing usage or the balance can read them again. */
  onSynced?: () => void;
}

export class UsageReporter {
  private pending: UsageRecord[] = [];
  private sending: Promise<void> | null = null;
  private prices: Promise<Map<string, Price>> | null = null;

  constructor(private deps: UsageDeps) {}

  get queued(): number {
    return this.pending.length;
  }

  /** Reports one answer's usage; an answer without usage is not reported. */
  async report(answer: { requestId: string; model: string; source: UsageRecord['source'] }, usage: unknown): Promise<void> {
    if (!readTokens(usage)) return;
    const prices = await this.loadPrices();
    const record = usageRecord(answer, usage, prices.get(answer.model), (this.deps.now ?? (() => new Date()))());
    if (!record) return;
    this.pending = [...this.pending.filter((r) => r.id !== record.id), record].slice(-MAX_PENDING_RECORDS);
    await this.flush();
  }

  /** Sends what is pending, a batch at a time; what fails stays for the next report. */
  async flush(): Promise<void> {
    while (this.sending) await this.sending;
    if (this.pending.length === 0) return;
    this.sending = this.send().finally(() => (this.sending = null));
    await this.sending;
  }

  private async send() {
    let synced = false;
    while (this.pending.length > 0) {
      const batch = this.pending.slice(0, MAX_SYNC_BATCH);
      try {
        await this.deps.invoke('billing_sync', { deviceId: this.deps.deviceId(), records: batch });
      } catch (error) {
        console.warn('billing_sync:', error);
        break;
      }
      const sent = new Set(batch.map((r) => r.id));
      this.pending = this.pending.filter((r) => !sent.has(r.id));
      synced = true;
    }
    if (synced) this.deps.onSynced?.();
  }

  private loadPrices(): Promise<Map<string, Price>> {
    // Read once; a failed read is tried again with the next answer (records go without points meanwhile).
    this.prices ??= this.deps.invoke('billing_pricing').then(readPrices, () => {
      this.prices = null;
      return new Map<string, Price>();
    });
    return this.prices;
  }
}
