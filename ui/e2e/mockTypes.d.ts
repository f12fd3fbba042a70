// The commands the mocked core plays, each against its declaration in generated/commands.ts: a handler takes
// the command's declared arguments and answers its declared reply, or a promise of it.
import type { CommandArgs, CommandName, CommandReply } from '../src/generated/commands';

export type MockCommands = {
  [K in CommandName]?: (args: CommandArgs<K>) => CommandReply<K> | Promise<CommandReply<K>>;
};

declare global {
  interface Window {
    /** The options of a test that loads the mock without a script element. */
    __mockOptions?: Record<string, unknown>;
    /** The mock's state, steered by the scenarios. */
    __mock?: unknown;
  }
}
