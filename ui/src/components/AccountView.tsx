import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { useAction } from '../hooks/useAction';
import { errorText } from '../bridge';
import {
  core,
  startDingTalkLogin,
  type CheckInStatus,
  type LedgerEntry,
  type ProviderStatus,
  type SavedLogin,
  type UsageSummary,
} from '../core';
import { deviceUuid, formatExpiry, formatPoints } from '../state/prefs';
import { ConfirmDialog } from './ConfirmDialog';
import { useEscape } from '../hooks/useEscape';
import { Avatar } from './Avatar';
import { ledgerTime } from '../state/timeText';
import { clearRefusals, loginExpired } from '../state/session';

interface Props {
  provider: ProviderStatus | null;
  onProvider: (status: ProviderStatus) => void;
  onRefresh: () => Promise<void>;
}

export function AccountView({ provider, onProvider, onRefresh }: Props) {
  // Signing in again over an expired login: the form, filled with the remembered account.
  const [relogin, setRelogin] = useState(false);
  const signedIn = (status: ProviderStatus) => {
    setRelogin(false);
    onProvider(status);
  };
  if (provider === null) {
    return (
      <div className="page page-center">
        <div className="spinner" aria-label="正在读取账户状态" />
      </div>
    );
  }
  return provider.configured && !relogin ? (
    <AccountPanel provider={provider} onProvider={onProvider} onRefresh={onRefresh} onRelogin={() => setRelogin(true)} />
  ) : (
    <LoginPanel
      onProvider={signedIn}
      onRefresh={onRefresh}
      relogin={relogin && provider.configured ? { account: provider.username, cancel: () => setRelogin(false) } : null}
    />
  );
}

interface Relogin {
  /** The account's name as the status knows it; the remembered login name comes first. */
  account: string | null;
  cancel: () => void;
}

/**
 * Signing in again over the screen the person is on, which stays as it is underneath (what they typed there is
 * kept). Closed by 取消, Escape, or a sign-in that went through.
 */
export function ReloginDialog({ provider, onProvider, onRefresh, onClose }: Props & { onClose: () => void }) {
  useEscape(onClose);
  return (
    <div className="dialog-backdrop" role="presentation">
      <div className="dialog relogin-dialog" role="dialog" aria-modal="true" aria-label="重新登录" data-testid="relogin-dialog">
        <LoginPanel onProvider={onProvider} onRefresh={onRefresh} relogin={{ account: provider?.username ?? null, cancel: onClose }} inDialog />
      </div>
    </div>
  );
}

function LoginPanel({ onProvider, onRefresh, relogin = null, inDialog = false }: Omit<Props, 'provider'> & { relogin?: Relogin | null; inDialog?: boolean }) {
  const [saved, setSaved] = useState<SavedLogin | null>(null);
  const [storeError, setStoreError] = useState<string | null>(null);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [dingtalk, setDingtalk] = useState<'idle' | 'waiting' | 'exchanging'>('idle');
  const [confirmRepair, setConfirmRepair] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const stopDingtalk = useRef<(() => void) | null>(null);

  const loadSaved = useCallback(async () => {
    try {
      const login = await core.providerSavedLogin();
      setSaved(login);
      setStoreError(null);
      if (login.username) setUsername((current) => current || login.username!);
      else if (relogin?.account) setUsername((current) => current || relogin.account!);
      if (login.username) setRemember(login.passwordSaved);
    } catch (failure) {
      setStoreError(errorText(failure));
    }
    // Read once, when the form shows.
  }, []);

  useEffect(() => {
    void loadSaved();
    return () => stopDingtalk.current?.();
  }, [loadSaved]);

  const usernameInput = useRef<HTMLInputElement>(null);
  const passwordInput = useRef<HTMLInputElement>(null);
  const usesSavedPassword = !!saved?.passwordSaved && saved.username === username.trim() && password === '';

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setError(null);
    setNotice(null);
    // A refused form puts the cursor in the first field that needs something.
    if (username.trim() === '') {
      setError('请输入账号');
      usernameInput.current?.focus();
      return;
    }
    if (password === '' && !usesSavedPassword) {
      setError('请输入密码');
      passwordInput.current?.focus();
      return;
    }
    setBusy(true);
    try {
      const status = await core.loginPassword({ username, password, deviceUuid: deviceUuid(), rememberPassword: remember });
      clearRefusals();
      onProvider(status);
    } catch (failure) {
      setError(errorText(failure));
      void onRefresh();
    } finally {
      setBusy(false);
    }
  };

  const finishDingtalk = () => {
    stopDingtalk.current?.();
    stopDingtalk.current = null;
  };

  const loginWithDingtalk = async () => {
    setError(null);
    setNotice(null);
    setDingtalk('waiting');
    try {
      stopDingtalk.current = await startDingTalkLogin(deviceUuid(), {
        ticket: async (ticket) => {
          finishDingtalk();
          setDingtalk('exchanging');
          try {
            const result = await core.dingtalkExchange({ ticket, deviceUuid: deviceUuid(), rememberPassword: remember });
            clearRefusals();
            onProvider(result.provider);
          } catch (failure) {
            setError(errorText(failure));
            setDingtalk('idle');
          }
        },
        error: (text) => {
          finishDingtalk();
          setError(text);
          setDingtalk('idle');
        },
      });
    } catch (failure) {
      setError(errorText(failure));
      setDingtalk('idle');
    }
  };

  const cancelDingtalk = async () => {
    finishDingtalk();
    setDingtalk('idle');
    try {
      await core.dingtalkCancel();
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const repair = async () => {
    setConfirmRepair(false);
    setBusy(true);
    try {
      await core.resetDamagedCredentials();
      setNotice('本机登录存储已重置，请重新登录');
      setSaved(null);
      setPassword('');
      await loadSaved();
      await onRefresh();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className={inDialog ? 'login-in-dialog' : 'page page-center login-page'}>
      <div className="login-card">
        <h1 className="login-title">{relogin ? '重新登录' : '登录 Orvendale'}</h1>
        <p className="login-sub">
          {relogin ? '本机的登录已失效，请再次输入密码。' : '登录后即可与模型对话，并在本机文件夹中运行智能任务。'}
        </p>

        {storeError && (
          <div className="callout callout-warn" role="alert" data-testid="store-error">
            <div>
              <strong>本机登录存储无法读取</strong>
              <p>{storeError}</p>
            </div>
            <button className="button button-small" onClick={() => setConfirmRepair(true)} disabled={busy}>
              修复登录存储
            </button>
          </div>
        )}

        <form className="form" onSubmit={submit}>
          <label className="field">
            <span>账号</span>
            <input
              ref={usernameInput}
              name="username"
              autoFocus
              autoComplete="username"
              value={username}
              onChange={(e) => setUsername(e.target.value)}
              placeholder="手机号、邮箱或用户名"
            />
          </label>
          <label className="field">
            <span>密码</span>
            <input
              ref={passwordInput}
              name="password"
              type="password"
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              placeholder={usesSavedPassword ? '已保存密码，直接登录即可' : '请输入密码'}
            />
          </label>
          <label className="check">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            <span>在本机记住密码</span>
          </label>
          {error && (
            <p className="form-error" role="alert" data-testid="login-error">
              {error}
            </p>
          )}
          {notice && <p className="form-notice">{notice}</p>}
          <button className="button button-primary button-wide" type="submit" disabled={busy || dingtalk !== 'idle'}>
            {busy ? '正在登录…' : '登录'}
          </button>
          {relogin && (
            <button className="button button-quiet button-wide" type="button" onClick={relogin.cancel} disabled={busy}>
              {inDialog ? '取消' : '返回账户'}
            </button>
          )}
        </form>

        <div className="divider"><span>或</span></div>

        {dingtalk === 'idle' ? (
          <button className="button button-wide button-dingtalk" onClick={loginWithDingtalk} disabled={busy}>
            使用钉钉登录
          </button>
        ) : (
          <div className="callout" data-testid="dingtalk-waiting">
            <div>
              <strong>{dingtalk === 'waiting' ? '请在钉钉登录窗口中完成扫码' : '正在完成钉钉登录…'}</strong>
              <p>登录完成后，本页会自动进入你的账户。</p>
            </div>
            {dingtalk === 'waiting' && (
              <button className="button button-small" onClick={cancelDingtalk}>
                取消
              </button>
            )}
          </div>
        )}
      </div>

      {confirmRepair && (
        <ConfirmDialog
          title="修复本机登录存储？"
          body="损坏的登录存储会被移到一旁并清除本机的登录状态、已记住的账号和密码。之后需要重新登录。运行中的工程任务需要先停止。"
          confirm="修复并清除"
          onConfirm={repair}
          onCancel={() => setConfirmRepair(false)}
        />
      )}
    </div>
  );
}

function useLoad<T>(load: () => Promise<T>, enabled: boolean) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    if (!enabled) return;
    try {
      setData(await load());
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    }
  }, [load, enabled]);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { data, error, reload, setData };
}

function AccountPanel({ provider, onProvider, onRefresh, onRelogin }: Props & { provider: ProviderStatus; onRelogin: () => void }) {
  const billing = provider.billingAuthenticated;
  const points = useLoad(core.points, billing);
  const checkIn = useLoad(core.checkInStatus, billing);
  const ledger = useLoad(useCallback(() => core.pointsLedger(1, 20), []), billing);
  const usage = useLoad(useCallback(() => core.usageSummary('30d'), []), billing);
  const { run: runClaim, busy: claiming, error: claimError } = useAction();
  const [claimMessage, setClaimMessage] = useState<string | null>(null);
  const [leaving, setLeaving] = useState<'one' | 'all' | null>(null);
  const [confirmAll, setConfirmAll] = useState(false);
  const [logoutError, setLogoutError] = useState<string | null>(null);

  const expired = loginExpired(provider, [points.error, checkIn.error, ledger.error, usage.error]);
  // The status read before the refusal still says signed in: read it again, for the sidebar too.
  const refusedWhileAuthenticated = expired && billing;
  useEffect(() => {
    if (refusedWhileAuthenticated) void onRefresh();
  }, [refusedWhileAuthenticated, onRefresh]);

  const balance = points.data?.points ?? checkIn.data?.points ?? provider.points;
  const expiry = points.data?.expiresAt ?? provider.expiresAt;

  // The account status knows only the balance of the last login; the sidebar shows the one read here.
  useEffect(() => {
    if (typeof balance === 'number' && balance !== provider.points) onProvider({ ...provider, points: balance });
  }, [balance, provider, onProvider]);

  const claim = () =>
    runClaim(async () => {
      const status: CheckInStatus = await core.checkInClaim();
      checkIn.setData(status);
      setClaimMessage(`签到成功，获得 ${formatPoints(status.claimedPoints ?? status.rewardPoints)} 积分`);
      void points.reload();
      void ledger.reload();
      // The sidebar shows the balance from the account status: bring it up to date as well.
      void onRefresh();
    });

  const signOut = async (all: boolean) => {
    setConfirmAll(false);
    setLeaving(all ? 'all' : 'one');
    setLogoutError(null);
    try {
      await (all ? core.logoutAll() : core.logout());
      await onRefresh();
    } catch (failure) {
      setLogoutError(errorText(failure));
    } finally {
      setLeaving(null);
    }
  };

  return (
    <div className="page account-page">
      <header className="page-header">
        <h1>账户</h1>
      </header>

      <section className="card profile-card">
        <Avatar url={provider.avatarUrl} name={provider.username || '?'} large />
        <div className="profile-text">
          <div className="profile-name" data-testid="profile-name">{provider.username || '未命名账户'}</div>
          <div className="profile-sub" data-testid="profile-state">
            {expired ? '登录已失效' : '已登录 · 账户服务已连接'}
          </div>
          {provider.identities && provider.identities.length > 0 && (
            <div className="tags">
              {provider.identities.map((identity) => (
                <span className="tag" key={identity.provider}>
                  {identity.provider === 'dingtalk' ? '钉钉' : identity.provider === 'password' ? '账号密码' : identity.provider}
                  {identity.displayName ? ` · ${identity.displayName}` : ''}
                </span>
              ))}
            </div>
          )}
        </div>
        <div className="profile-actions">
          <button className="button" onClick={() => void signOut(false)} disabled={leaving !== null}>
            {leaving === 'one' ? '正在退出…' : '退出登录'}
          </button>
          <button className="button button-quiet" onClick={() => setConfirmAll(true)} disabled={leaving !== null}>
            {leaving === 'all' ? '正在退出…' : '退出全部设备'}
          </button>
        </div>
      </section>
      {logoutError && <p className="form-error" role="alert">{logoutError}</p>}

      {expired ? (
        <section className="card callout callout-warn" data-testid="login-expired">
          <div>
            <strong>登录已失效</strong>
            <p>账户服务不再接受本机的登录，积分、签到和用量暂时无法读取，对话也会被拒绝。重新登录后即可恢复。</p>
          </div>
          <button className="button button-primary" onClick={onRelogin}>重新登录</button>
        </section>
      ) : (
      // The account service's figures, while it accepts the login.
      <>
      <div className="grid-2">
        <section className="card stat-card">
          <div className="stat-label">积分余额</div>
          <div className="stat-value" data-testid="points">{formatPoints(balance)}</div>
          {points.error ? (
            <p className="form-error">{points.error}</p>
          ) : (
            <div className="stat-foot">
              {expiry ? `有效期至 ${formatExpiry(expiry)}` : '长期有效'}
            </div>
          )}
        </section>

        <section className="card stat-card">
          <div className="stat-label">每日签到</div>
          {checkIn.error ? (
            <p className="form-error">{checkIn.error}</p>
          ) : (
            <>
              <div className="stat-value">
                {checkIn.data?.streakDays ?? 0}
                <span className="stat-unit"> 天连续签到</span>
              </div>
              <div className="stat-foot">
                {checkIn.data?.checkedInToday
                  ? '今天已签到，明天再来'
                  : `签到可得 ${formatPoints(checkIn.data?.rewardPoints)} 积分`}
              </div>
              <button
                className="button button-primary button-small stat-action"
                onClick={claim}
                disabled={!billing || claiming || !checkIn.data || !!checkIn.data.checkedInToday}
                data-testid="check-in"
              >
                {checkIn.data?.checkedInToday ? '已签到' : claiming ? '正在签到…' : '立即签到'}
              </button>
            </>
          )}
          {claimMessage && <p className="form-notice">{claimMessage}</p>}
          {claimError && <p className="form-error" role="alert">{claimError}</p>}
        </section>
      </div>

      <section className="card">
        <h2 className="card-title">近 30 天用量</h2>
        {usage.error ? (
          <p className="form-error">{usage.error}</p>
        ) : !usage.data ? (
          <p className="muted">{billing ? '正在读取…' : '登录账户服务后可查看用量。'}</p>
        ) : (
          <UsageTable summary={usage.data} />
        )}
      </section>

      <section className="card">
        <h2 className="card-title">积分明细</h2>
        {ledger.error ? (
          <p className="form-error">{ledger.error}</p>
        ) : !ledger.data ? (
          <p className="muted">{billing ? '正在读取…' : '登录账户服务后可查看积分明细。'}</p>
        ) : ledger.data.items.length === 0 ? (
          <p className="muted">还没有积分变动。</p>
        ) : (
          <ul className="ledger">
            {ledger.data.items.map((entry: LedgerEntry, index) => (
              <li key={entry.id ?? index}>
                <span className="ledger-reason">{entry.reason || '积分变动'}</span>
                <span className="ledger-time" title={entry.createdAt}>{ledgerTime(entry.createdAt)}</span>
                <span className={`ledger-change${(entry.change ?? 0) < 0 ? ' minus' : ''}`}>
                  {(entry.change ?? 0) > 0 ? '+' : ''}
                  {formatPoints(entry.change)}
                </span>
              </li>
            ))}
          </ul>
        )}
      </section>
      </>
      )}

      {confirmAll && (
        <ConfirmDialog
          title="退出全部设备？"
          body="所有设备上的登录都会失效，包括这台电脑。其他设备需要重新登录。"
          confirm="全部退出"
          onConfirm={() => void signOut(true)}
          onCancel={() => setConfirmAll(false)}
        />
      )}
    </div>
  );
}

function UsageTable({ summary }: { summary: UsageSummary }) {
  const tokens = (n?: number) => (n ?? 0).toLocaleString('zh-CN');
  return (
    <>
      <div className="usage-totals">
        <div><span className="muted">请求</span><strong>{tokens(summary.requests)}</strong></div>
        <div><span className="muted">输入 Token</span><strong>{tokens(summary.inputTokens)}</strong></div>
        <div><span className="muted">输出 Token</span><strong>{tokens(summary.outputTokens)}</strong></div>
        <div><span className="muted">消耗积分</span><strong>{formatPoints(summary.points ?? 0)}</strong></div>
      </div>
      {summary.byModel && summary.byModel.length > 0 ? (
        <table className="table">
          <thead>
            <tr><th>模型</th><th className="num">请求</th><th className="num">输入 Token</th><th className="num">输出 Token</th><th className="num">积分</th></tr>
          </thead>
          <tbody>
            {summary.byModel.map((row) => (
              <tr key={row.model}>
                <td>{row.model}</td><td className="num">{tokens(row.requests)}</td><td className="num">{tokens(row.inputTokens)}</td>
                <td className="num">{tokens(row.outputTokens)}</td><td className="num">{formatPoints(row.points ?? 0)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <p className="muted">这段时间还没有用量。</p>
      )}
    </>
  );
}
