import { useCallback, useState } from 'react';
import { errorText } from '../bridge';

/**
 * A user action that calls the core: `run` clears the last error, marks the action busy while it runs and
 * keeps the failure's text for the banner. It answers the failure's text, or null when the action succeeded.
 * An action may also answer its failure as text (the task store does) instead of throwing.
 */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async (action: () => Promise<string | null | void>): Promise<string | null> => {
    setError(null);
    setBusy(true);
    try {
      const answer = await action();
      const failure = typeof answer === 'string' ? answer : null;
      if (failure) setError(failure);
      return failure;
    } catch (caught) {
      const failure = errorText(caught);
      setError(failure);
      return failure;
    } finally {
      setBusy(false);
    }
  }, []);
  return { run, busy, error, setError };
}
