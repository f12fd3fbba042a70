// Connectors: the DingTalk workspace tool (a login in the tool's own window, then a profile) and GitHub (a
// personal access token, checked by the core and kept in its vault; the page never keeps it).
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { connectorCommands, connectWithToken, pollDingTalkBinding, type DingTalkInfo, type GithubInfo } from '../state/market';
import './skills.css';

export function ConnectorsView() {
  return (
    <div className="page" data-testid="connectors">
      <header className="page-header">
        <h1>连接器</h1>
        <p className="muted">连接后，智能体可以在任务中使用这些服务。</p>
      </header>
      <DingTalkCard />
      <GithubCard />
    </div>
  );
}

function DingTalkCard() {
  const [info, setInfo] = useState<DingTalkInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const stopPolling = useRef<(() => void) | null>(null);

  const show = (next: DingTalkInfo) => {
    setInfo(next);
    if (next.binding && !stopPolling.current) {
      stopPolling.current = pollDingTalkBinding(connectorCommands.dingtalkGet, {
        onInfo: (polled) => {
          setInfo(polled);
          if (!polled.binding) stopPolling.current = null;
        },
        onError: (failure) => setError(errorText(failure)),
      });
    }
  };
  const run = async (action: () => Promise<DingTalkInfo>) => {
    setBusy(true);
    setError(null);
    try {
      show(await action());
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    void run(connectorCommands.dingtalkGet);
    return () => {
      stopPolling.current?.();
      stopPolling.current = null;
    };
  }, []);

  const current = info?.profiles.find((p) => p.profile === info.profile) ?? null;
  return (
    <section className="card connector" data-testid="dingtalk">
      <div className="connector-head">
        <div>
          <h2 className="card-title">钉钉</h2>
          <p className="muted">消息、待办、日历、会议室、文档、审批与组织协作</p>
        </div>
        {info?.configured && <span className="tag connector-on">已连接</span>}
      </div>
      {error && <div className="skill-row-error" role="alert">{error}</div>}
      {!info && !error && <p className="muted">正在读取…</p>}
      {info && !info.installed && <p className="connector-note" data-testid="dingtalk-missing">钉钉工具没有安装在这台电脑上，连接器无法使用。请重新安装 Orvendale 后再试。</p>}
      {info?.installed && (
        <>
          {info.binding && (
            <p className="connector-note" data-testid="dingtalk-binding"><span className="spinner" aria-hidden="true" /> 请在打开的钉钉授权窗口中完成登录，完成后这里会自动更新。</p>
          )}
          {info.configured && (
            <p className="connector-account" data-testid="dingtalk-account">{info.displayName ?? '未知组织'} · {info.account ?? info.profile}</p>
          )}
          {info.profiles.length > 0 && (
            <label className="field connector-profile">
              <span>钉钉账号</span>
              <select className="select" aria-label="钉钉账号" value={current?.profile ?? ''} disabled={busy}
                onChange={(e) => e.target.value && void run(() => connectorCommands.dingtalkSelect(e.target.value))}>
                {!current && <option value="">选择一个账号</option>}
                {info.profiles.map((p) => (
                  <option key={p.profile} value={p.profile}>{[p.corpName, p.userName].filter(Boolean).join(' · ') || p.profile}</option>
                ))}
              </select>
            </label>
          )}
          <div className="connector-actions">
            {!info.binding && (
              <button className="button button-primary" disabled={busy} onClick={() => void run(connectorCommands.dingtalkBind)}>
                {info.configured ? '添加钉钉账号' : '连接钉钉'}
              </button>
            )}
            {(info.configured || info.profile) && (
              <button className="button button-quiet" disabled={busy} onClick={() => void run(connectorCommands.dingtalkUnbind)}>断开</button>
            )}
          </div>
        </>
      )}
    </section>
  );
}

function GithubCard() {
  const [info, setInfo] = useState<GithubInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [token, setToken] = useState('');
  const run = async (action: () => Promise<GithubInfo>) => {
    setBusy(true);
    setError(null);
    try {
      setInfo(await action());
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => void run(connectorCommands.githubGet), []);
  const connect = async () => {
    await run(() => connectWithToken(token, () => setToken(''), connectorCommands.githubConnect));
  };
  return (
    <section className="card connector" data-testid="github">
      <div className="connector-head">
        <div>
          <h2 className="card-title">GitHub</h2>
          <p className="muted">仓库、Issue、Pull Request、代码审查与 Actions</p>
        </div>
        {info?.configured && (
          <label className="skill-switch" title={info.enabled ? '已启用' : '已停用'}>
            <input type="checkbox" role="switch" aria-label="启用 GitHub 连接器" checked={info.enabled} disabled={busy}
              onChange={(e) => void run(() => connectorCommands.githubSetEnabled(e.target.checked))} />
            <span className="skill-switch-track" aria-hidden="true" />
          </label>
        )}
      </div>
      {error && <div className="skill-row-error" role="alert">{error}</div>}
      {!info && !error && <p className="muted">正在读取…</p>}
      {info?.configured && (
        <p className="connector-account" data-testid="github-account">{info.displayName ? `${info.displayName} · ` : ''}{info.account ?? ''}</p>
      )}
      {info && (
        <form className="connector-token" onSubmit={(e) => { e.preventDefault(); if (token.trim()) void connect(); }}>
          <label className="field">
            <span>{info.configured ? '更换 Token' : 'Personal Access Token'}</span>
            <input type="password" autoComplete="off" spellCheck={false} aria-label="GitHub Token" placeholder="ghp_…" value={token} onChange={(e) => setToken(e.target.value)} />
          </label>
          <div className="connector-actions">
            <button type="submit" className="button button-primary" disabled={busy || token.trim() === ''}>连接</button>
            {info.configured && (
              <button type="button" className="button button-quiet" disabled={busy} onClick={() => void run(connectorCommands.githubDisconnect)}>断开连接</button>
            )}
          </div>
        </form>
      )}
    </section>
  );
}
