// The mocked core of the interface scenarios answers as the real core does: replies recorded from the real
// core (tools/record-core-replies) are played against e2e/mockCore.js. An error must have the same text; a
// reply the same members, kinds of values and forms of times.
import { describe, expect, it } from 'vitest';
import mockSource from '../e2e/mockCore.js?raw';
import recordedText from '../e2e/fixtures/core-replies.json?raw';

interface CommandRecording {
  command: string;
  args: Record<string, unknown>;
  reply?: unknown;
  error?: string;
  state: string;
  note: string;
}
interface EventRecording {
  event: string;
  after: string;
  payloads: unknown[];
  state: string;
  note: string;
}
type Recording = CommandRecording | EventRecording;

const recordings = (JSON.parse(recordedText) as { recordings: Recording[] }).recordings;

// The recordings' temporary folder stands for the demo home of the mock: its project is the mock's project,
// the core's data folder the mock's (the agent home and the pictures where the mock keeps them), anything else
// under it does not exist.
const mockPath = (text: string) =>
  text
    .replaceAll('$WORK/项目', '/home/demo/projects/orvendale-site')
    .replaceAll('$WORK/core/data/omp-home', '/home/demo/.orvendale/omp-home')
    .replaceAll('$WORK/core/data/generated-images', '/home/demo/.local/share/orvendale/generated-images')
    .replaceAll('$WORK', '/home/demo');
const mockArgs = (args: unknown) => JSON.parse(mockPath(JSON.stringify(args)));

// How each recorded state of the real core starts in the mock.
const mockOptions: Record<string, Record<string, unknown>> = {
  'signed-in': {},
  expired: { loggedIn: true, expired: true },
};

interface LoadedMock {
  invoke(name: string, args: unknown): Promise<unknown>;
  events: { name: string; payload: unknown }[];
  /** The names of the commands it plays. */
  played: string[];
  /** The marketplace it plays. */
  market: { id: string; name: string; sha256: string }[];
}

function loadMock(options: Record<string, unknown>): LoadedMock {
  const timers: { at: number; seq: number; run: () => void }[] = [];
  let seq = 0;
  let clock = 0;
  const sandbox: Record<string, unknown> = { __mockOptions: options };
  // The page's globals the mock uses; a canvas only draws its sample picture.
  const context = { fillRect: () => undefined, fillText: () => undefined, createLinearGradient: () => ({ addColorStop: () => undefined }) };
  const canvas = { getContext: () => context, toDataURL: () => 'data:image/png;base64,' };
  const page = {
    window: sandbox,
    document: { createElement: () => canvas },
    location: { search: '', origin: 'http://mock.localhost' },
    setTimeout: (run: () => void, ms = 0) => timers.push({ at: clock + ms, seq: seq++, run }),
    clearTimeout: () => undefined,
  };
  new Function(...Object.keys(page), mockSource)(...Object.values(page));
  const bridge = sandbox.__ORVENDALE__ as {
    invoke(name: string, args: unknown): Promise<unknown>;
    listen(name: string, handler: (event: { payload: unknown }) => void): number;
  };
  const events: LoadedMock['events'] = [];
  bridge.listen('chat-event', (event) => events.push({ name: 'chat-event', payload: event.payload }));
  // The mock's timers run in the order of their times, as a page's would.
  const settle = () => {
    for (let guard = 0; timers.length > 0 && guard < 10_000; guard += 1) {
      timers.sort((a, b) => a.at - b.at || a.seq - b.seq);
      const next = timers.shift()!;
      clock = next.at;
      next.run();
    }
  };
  return {
    events,
    played: (sandbox.__mock as { played: string[] }).played,
    market: (sandbox.__mock as { market: LoadedMock['market'] }).market,
    invoke: async (name, args) => {
      const answer = bridge.invoke(name, args);
      settle();
      try {
        return await answer;
      } finally {
        settle();
      }
    },
  };
}

// The dev services' marketplace entries stand for the mock's entries of the same name.
function marketArgs(mock: LoadedMock, command: string, args: Record<string, unknown>): Record<string, unknown> {
  const entry = command === 'install_marketplace_skill' ? mock.market.find((e) => e.name === args.name) : undefined;
  return entry ? { ...args, id: entry.id, sha256: entry.sha256 } : args;
}

/** What a value is, for comparing replies: times by their written form. */
function kind(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  if (typeof value === 'string') {
    if (/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?([+-]\d\d:\d\d|Z)$/.test(value)) return 'time with zone';
    if (/^\d{4}-\d\d-\d\d \d\d:\d\d(:\d\d)?$/.test(value)) return 'time without zone';
  }
  return typeof value;
}

/** Where the mock's reply differs in shape from the recorded one; a recorded null admits any value. */
function shapeDifferences(recorded: unknown, mocked: unknown, path = 'reply'): string[] {
  if (recorded === null) return [];
  if (kind(recorded) !== kind(mocked)) return [`${path}: ${kind(recorded)} recorded, ${kind(mocked)} mocked`];
  if (Array.isArray(recorded) && Array.isArray(mocked)) {
    if (recorded.length === 0 || mocked.length === 0) return [];
    return mocked.flatMap((item, i) => shapeDifferences(recorded[0], item, `${path}[${i}]`));
  }
  if (recorded && typeof recorded === 'object') {
    const a = recorded as Record<string, unknown>;
    const b = mocked as Record<string, unknown>;
    const keys = [...new Set([...Object.keys(a), ...Object.keys(b)])].sort();
    return keys.flatMap((key) => {
      if (!(key in b)) return [`${path}.${key}: recorded, not mocked`];
      if (!(key in a)) return [`${path}.${key}: mocked, never recorded`];
      return shapeDifferences(a[key], b[key], `${path}.${key}`);
    });
  }
  return [];
}

// The commands the mock plays that no recording of the real core pins: their replies are the mock's word. A
// command the mock starts to play joins this list until tools/record-core-replies records it, and a recorded one
// leaves it.
const PLAYED_WITHOUT_RECORDING = [
  'billing_check_in_claim', 'billing_check_in_status', 'billing_pricing', 'billing_summary', 'billing_sync',
  'cache_recovery_images', 'cancel_generated_skill_install', 'cancel_image_generation',
  'cancel_local_transcription', 'chat_cancel', 'create_git_worktree', 'delete_personal_skill',
  'delete_recovery_images', 'design_reference_upload', 'design_storyboard_complete', 'design_video_cancel',
  'design_video_create', 'design_video_query', 'dingtalk_dws_bind', 'dingtalk_dws_get',
  'dingtalk_dws_select_profile', 'dingtalk_dws_unbind', 'dingtalk_oauth_cancel', 'dingtalk_oauth_start',
  'extract_reference_text', 'git_snapshot', 'git_summary', 'github_plugin_connect', 'github_plugin_disconnect',
  'github_plugin_get', 'github_plugin_set_enabled', 'goal_clear', 'goal_complete', 'goal_get', 'goal_pause',
  'goal_resume', 'goal_set', 'goal_toggle_checkpoint', 'import_reference_files', 'install_generated_skill',
  'install_skill', 'list_personal_capability_types', 'load_pi_blob_image', 'load_recovery_images',
  'load_workspace_image', 'models_catalog_fetch', 'open_external_url', 'open_in_file_manager', 'open_task_folder',
  'open_task_window', 'open_workspace_file', 'pi_session_delete', 'pi_session_rename', 'pi_task_tool_result',
  'plugin:dialog|open', 'plugin:dialog|save', 'plugin:window|close', 'prepare_reference_workspace',
  'provider_logout', 'provider_logout_all', 'provider_reset_damaged_credentials', 'read_video_source_range',
  'register_video_source', 'release_video_source', 'save_text_file', 'save_workspace_file_copy',
  'set_installed_skill_enabled', 'skill_market_my_submissions', 'skill_market_preflight', 'skill_market_republish',
  'skill_market_resubmit', 'skill_market_submit', 'skill_market_unpublish', 'skill_market_withdraw',
  'sync_app_appearance', 'take_pending_open_targets', 'transcribe_audio', 'transcribe_video_source',
  'uninstall_platform_skill', 'workspace_read_file', 'workspace_write_file',
];

describe('the mocked core against recordings of the real core', () => {
  it('lists the commands it plays without a recording of the real core', () => {
    const recorded = new Set(recordings.flatMap((r) => ('command' in r ? [r.command] : [])));
    const unrecorded = loadMock({}).played.filter((name) => !recorded.has(name)).sort();
    expect(unrecorded).toEqual(PLAYED_WITHOUT_RECORDING);
  });

  it('has recordings of the commands whose texts the scenarios depend on', () => {
    const commands = new Set(recordings.flatMap((r) => ('command' in r ? [r.command] : [])));
    for (const command of ['billing_points_ledger', 'workspace_files', 'pi_task_create', 'pi_task_abort', 'pi_task_close', 'billing_points', 'chat_stream']) {
      expect(commands.has(command), command).toBe(true);
    }
  });

  for (const state of Object.keys(mockOptions)) {
    it(`answers as the real core did, ${state}`, async () => {
      const mock = loadMock(mockOptions[state]!);
      const differences: string[] = [];
      for (const recording of recordings.filter((r) => r.state === state)) {
        if ('event' in recording) {
          const seen = mock.events.filter((e) => e.name === recording.event).map((e) => e.payload);
          if (seen.length !== recording.payloads.length) differences.push(`${recording.note}: ${seen.length} events, ${recording.payloads.length} recorded`);
          recording.payloads.forEach((payload, i) => {
            differences.push(...shapeDifferences(payload, seen[i], `${recording.note}[${i}]`));
            const text = (payload as { error?: unknown }).error;
            const mocked = (seen[i] as { error?: unknown } | undefined)?.error;
            if (typeof text === 'string' && text !== mocked) differences.push(`${recording.note}: error ${JSON.stringify(mocked)}, recorded ${JSON.stringify(text)}`);
          });
          continue;
        }
        const outcome = await mock.invoke(recording.command, marketArgs(mock, recording.command, mockArgs(recording.args))).then(
          (reply) => ({ reply }),
          (error: unknown) => ({ error }),
        );
        if (recording.error !== undefined) {
          if (!('error' in outcome) || outcome.error !== mockPath(recording.error)) {
            differences.push(`${recording.command} (${recording.note}): ${JSON.stringify(outcome)}, recorded the error ${JSON.stringify(recording.error)}`);
          }
        } else if (!('reply' in outcome)) {
          differences.push(`${recording.command} (${recording.note}): the error ${JSON.stringify(outcome.error)}, recorded a reply`);
        } else {
          differences.push(...shapeDifferences(recording.reply, outcome.reply, `${recording.command} (${recording.note})`));
        }
      }
      expect(differences).toEqual([]);
    });
  }
});
