// Shown in place of a refusal that only signing in again mends: the login form opens over the screen.
export function SignInAgain({ onLogin }: { onLogin: () => void }) {
  return (
    <span className="sign-in-again" data-testid="sign-in-again">
      登录已失效。
      <button className="link" onClick={onLogin}>
        重新登录
      </button>
    </span>
  );
}
