// The one usage reporter of the program, over the billing commands.
import { invoke } from './bridge';
import { deviceUuid } from './state/prefs';
import { UsageReporter } from './state/usage';

export const usageReporter = new UsageReporter({ invoke: (name, args) => invoke(name, args), deviceId: deviceUuid });
