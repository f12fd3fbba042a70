// The one usage reporter of the program, over the billing commands.
import { invoke } from './generated/commands';
import { deviceUuid } from './state/prefs';
import { UsageReporter } from './state/usage';

export const usageReporter = new UsageReporter({ invoke: invoke, deviceId: deviceUuid });
