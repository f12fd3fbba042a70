// Compiled by `tsc --noEmit` (and so by the build), never run: each marked call must be refused by the
// compiler. Were `invoke` to take any name or any arguments again, a marker would be unused and fail the build.
import { invoke } from '../src/generated/commands';

export function refusedCalls() {
  // @ts-expect-error a command the core does not declare
  void invoke('workspace_list_everything', { workspace: '/p' });
  // @ts-expect-error a key the command does not declare
  void invoke('workspace_files', { workspace: '/p', recursive: true });
  // @ts-expect-error a required key left out
  void invoke('workspace_read_file', { workspace: '/p' });
  // @ts-expect-error a key of the wrong type
  void invoke('goal_toggle_checkpoint', { index: '1' });
  // @ts-expect-error arguments left out where some are required
  void invoke('register_video_source');
  void invoke('workspace_files', { workspace: '/p' }).then((files) => {
    // @ts-expect-error the reply is the declared list of paths, not an object
    void files.total;
  });
}

export function acceptedCalls() {
  // A command without arguments may be called without them; optional keys may be left out.
  void invoke('provider_get');
  void invoke('billing_points_ledger', { page: 1 });
  void invoke('transcribe_audio', { audio: new Uint8Array(1), mimeType: 'audio/mp4' });
}
