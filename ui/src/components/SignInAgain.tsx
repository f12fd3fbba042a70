// Shown in place of a refusal that only signing in again mends: the account view opens on the login form.
import { askRelogin } from '../state/session';

export function SignInAgain({ onLogin }: { onLogin: () => void }) {
  return (
    <span className="sign-in-again" data-testid="sign-in-again">
      登录已失效。
      <button
        className="link"
        onClick={() => {
          askRelogin();
          onLogin();
        }}
      >
        重新登录
      </button>
    </span>
  );
}
