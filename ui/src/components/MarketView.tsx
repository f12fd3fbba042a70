// The skill center with its marketplace: removal of installed skills, the public directory, one's own
// submissions, and the submission form that follows a package check.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import {
  DOWNLOADING_TEXT, marketCommands, SEARCH_DEBOUNCE_MS, marketplaceIdOf, pageCount, submissionProblem, SUBMISSION_STATUS,
  type MarketEntry, type MarketPage, type Submission, type SubmissionForm,
} from '../state/market';
import { capabilityLabel, CAPABILITY_TYPES, formatBytes, skillCommands, skillFolder, type CapabilityType, type InstalledSkill, type SkillPreflight } from '../state/skills';
import { ConfirmDialog } from './ConfirmDialog';
import { PreflightFigures, SkillsView } from './SkillsView';

export function SkillCenter({ workspace, signedIn }: { workspace: string; signedIn: boolean }) {
  return (
    <SkillsView
      workspace={workspace}
      tabs={[
        { id: 'market', label: '市场', render: () => <MarketTab signedIn={signedIn} /> },
        { id: 'mine', label: '我的投稿', render: () => <SubmissionsTab signedIn={signedIn} /> },
      ]}
      actions={{
        extra: (skill, refresh) => <RemoveSkillButton skill={skill} onRemoved={refresh} />,
        afterPreflight: (skill, preflight, close) => (
          <SubmitForm sourcePath={skillFolder(skill.path)} preflight={preflight} submission={null} onDone={close} />
        ),
      }}
    />
  );
}

/** "删除" on personal rows and "卸载" on marketplace rows, each after a confirmation; none on the others. */
function RemoveSkillButton({ skill, onRemoved }: { skill: InstalledSkill; onRemoved: () => Promise<void> | void }) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const personal = skill.scope === 'user';
  const market = marketplaceIdOf(skill) !== null;
  if (!personal && !market) return null;
  const remove = async () => {
    setAsking(false);
    setBusy(true);
    setError(null);
    try {
      await (personal ? marketCommands.deletePersonal(skill) : marketCommands.uninstall(skill));
      await onRemoved();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      {error && <span className="skill-row-error" role="alert">{error}</span>}
      <button className="button button-small button-quiet" disabled={busy} onClick={() => setAsking(true)}>{personal ? '删除' : '卸载'}</button>
      {asking && (
        <ConfirmDialog
          title={personal ? `删除个人 Skill“${skill.name}”？` : `卸载市场 Skill“${skill.name}”？`}
          body={personal ? 'Skill 文件夹会被整个删除，无法恢复。' : '卸载后可以在市场中重新安装。'}
          confirm={personal ? '删除' : '卸载'}
          onConfirm={() => void remove()}
          onCancel={() => setAsking(false)}
        />
      )}
    </>
  );
}

function Pager({ page, total, onPage }: { page: number; total: number; onPage: (page: number) => void }) {
  const pages = pageCount(total);
  if (pages <= 1) return null;
  return (
    <div className="market-pager" data-testid="pager">
      <button className="button button-small" disabled={page <= 1} onClick={() => onPage(page - 1)}>上一页</button>
      <span className="muted">第 {page} / {pages} 页</span>
      <button className="button button-small" disabled={page >= pages} onClick={() => onPage(page + 1)}>下一页</button>
    </div>
  );
}

type CardState = { phase: 'installing' | 'downloading' | 'done' | 'failed'; message: string };

function MarketTab({ signedIn }: { signedIn: boolean }) {
  const [query, setQuery] = useState('');
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(1);
  const [result, setResult] = useState<MarketPage<MarketEntry> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [installed, setInstalled] = useState<InstalledSkill[]>([]);
  const [cards, setCards] = useState<Map<string, CardState>>(new Map());
  const [uninstalling, setUninstalling] = useState<{ entry: MarketEntry; skill: InstalledSkill } | null>(null);
  const asked = useRef(0);

  const searched = useRef('');
  // The directory is asked once typing pauses, from its first page; the same words again change nothing.
  useEffect(() => {
    const timer = setTimeout(() => {
      const words = query.trim();
      if (words === searched.current) return;
      searched.current = words;
      setSearch(words);
      setPage(1);
    }, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const load = useCallback(async () => {
    const ask = ++asked.current;
    try {
      const fresh = await marketCommands.publicList(page, search, signedIn);
      if (ask !== asked.current) return; // a later page or search is on its way
      setResult(fresh);
      setError(null);
    } catch (failure) {
      if (ask === asked.current) setError(errorText(failure));
    }
  }, [page, search, signedIn]);
  const loadInstalled = useCallback(async () => {
    try {
      setInstalled((await skillCommands.list('')).skills);
    } catch {
      setInstalled([]); // the installed tab says why
    }
  }, []);
  useEffect(() => void load(), [load]);
  useEffect(() => void loadInstalled(), [loadInstalled]);

  // The package each entry was installed from since the directory was read: an entry whose package is that one
  // has nothing to update to, as an entry the core reports current has not.
  const [installedSha, setInstalledSha] = useState<Map<string, string>>(new Map());
  const setCard = (id: string, state: CardState | null) =>
    setCards((current) => {
      const next = new Map(current);
      if (state) next.set(id, state);
      else next.delete(id);
      return next;
    });
  const install = async (entry: MarketEntry) => {
    setCard(entry.id, { phase: 'installing', message: '正在下载并安装…' });
    try {
      const reply = await marketCommands.install(entry);
      if (reply?.sha256) setInstalledSha((known) => new Map(known).set(entry.id, reply.sha256));
      setCard(entry.id, { phase: 'done', message: reply?.downloaded === false ? '已是最新' : '已安装' });
      await loadInstalled();
    } catch (failure) {
      const message = errorText(failure);
      setCard(entry.id, { phase: message === DOWNLOADING_TEXT ? 'downloading' : 'failed', message });
    }
  };
  const uninstall = async (entry: MarketEntry, skill: InstalledSkill) => {
    setUninstalling(null);
    setCard(entry.id, { phase: 'installing', message: '正在卸载…' });
    try {
      await marketCommands.uninstall(skill);
      setCard(entry.id, { phase: 'done', message: '已卸载' });
      await loadInstalled();
    } catch (failure) {
      setCard(entry.id, { phase: 'failed', message: errorText(failure) });
    }
  };

  return (
    <div className="market" data-testid="market">
      <div className="market-toolbar">
        <input className="project-filter market-search" type="search" aria-label="搜索 Skill" placeholder="搜索 Skill" value={query} onChange={(e) => setQuery(e.target.value)} />
        {result && <span className="muted">共 {result.total} 个</span>}
      </div>
      {error && (
        <div className="banner banner-error" role="alert">
          <span>{error}</span>
          <button className="link" onClick={() => void load()}>重试</button>
        </div>
      )}
      {!result && !error && <p className="muted">正在读取市场…</p>}
      {result && result.items.length === 0 && <p className="muted skills-empty">{search ? `没有找到与“${search}”相关的 Skill。` : '市场里还没有 Skill。'}</p>}
      <ul className="market-grid">
        {result?.items.map((entry) => {
          const card = cards.get(entry.id);
          const skill = installed.find((s) => marketplaceIdOf(s) === entry.id) ?? null;
          const busy = card?.phase === 'installing';
          return (
            <li key={entry.id} className="market-card" data-testid="market-card" data-id={entry.id}>
              <div className="market-card-head">
                <span className="market-card-name">{entry.displayName}</span>
                {capabilityLabel(entry.capabilityType) && <span className="tag">{capabilityLabel(entry.capabilityType)}</span>}
              </div>
              <p className="market-card-description">{entry.description}</p>
              <div className="muted market-card-meta">{entry.name} · {formatBytes(entry.archiveBytes)}{skill ? ' · 已安装' : ''}</div>
              <div className="market-card-actions">
                {card && (
                  <span className={`market-card-state market-card-${card.phase}`} role={card.phase === 'failed' ? 'alert' : 'status'}>
                    {busy && <span className="spinner" aria-hidden="true" />} {card.message}
                  </span>
                )}
                {skill && <button className="button button-small button-quiet" disabled={busy} onClick={() => setUninstalling({ entry, skill })}>卸载</button>}
                {skill && (entry.installedCurrent || installedSha.get(entry.id) === entry.sha256) ? (
                  <button className="button button-small" disabled>已是最新</button>
                ) : (
                  <button className="button button-small button-primary" disabled={busy} onClick={() => void install(entry)}>{skill ? '更新' : '安装'}</button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      {result && <Pager page={page} total={result.total} onPage={setPage} />}
      {uninstalling && (
        <ConfirmDialog
          title={`卸载“${uninstalling.entry.displayName}”？`}
          body="卸载后可以在市场中重新安装。"
          confirm="卸载"
          onConfirm={() => void uninstall(uninstalling.entry, uninstalling.skill)}
          onCancel={() => setUninstalling(null)}
        />
      )}
    </div>
  );
}

function SubmissionsTab({ signedIn }: { signedIn: boolean }) {
  const [page, setPage] = useState(1);
  const [result, setResult] = useState<MarketPage<Submission> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [rowErrors, setRowErrors] = useState<Map<string, string>>(new Map());
  const [busy, setBusy] = useState<string | null>(null);
  const [withdrawing, setWithdrawing] = useState<Submission | null>(null);
  const [resubmitting, setResubmitting] = useState<Submission | null>(null);

  const load = useCallback(async () => {
    try {
      setResult(await marketCommands.mySubmissions(page));
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    }
  }, [page]);
  useEffect(() => void load(), [load]);

  const act = async (submission: Submission, action: () => Promise<unknown>) => {
    setBusy(submission.id);
    setRowErrors((current) => { const next = new Map(current); next.delete(submission.id); return next; });
    try {
      await action();
    } catch (failure) {
      // A stale lock version among them: the text stays, and the list is read again for the current one.
      setRowErrors((current) => new Map(current).set(submission.id, errorText(failure)));
    }
    setBusy(null);
    await load();
  };

  if (!signedIn) return <p className="muted skills-empty">登录后可以查看和管理自己的投稿。</p>;
  return (
    <div className="submissions" data-testid="submissions">
      {error && (
        <div className="banner banner-error" role="alert">
          <span>{error}</span>
          <button className="link" onClick={() => void load()}>重试</button>
        </div>
      )}
      {!result && !error && <p className="muted">正在读取投稿…</p>}
      {result && result.items.length === 0 && <p className="muted skills-empty">还没有投稿。在“已安装”中对个人 Skill 做投稿前检查后即可投稿。</p>}
      <ul className="skill-list">
        {result?.items.map((submission) => (
          <li key={submission.id} className="skill-row" data-testid="submission-row" data-id={submission.id}>
            <div className="skill-text">
              <div className="skill-name">
                {submission.displayName || submission.name}
                <span className={`tag submission-status submission-${submission.status}`} data-testid="submission-status">{SUBMISSION_STATUS[submission.status] ?? submission.status}</span>
              </div>
              <div className="skill-description">{submission.reason}</div>
              <div className="muted skill-path">{submission.name} · 版本 {submission.lockVersion}{submission.updatedAt ? ` · ${submission.updatedAt}` : ''}</div>
              {rowErrors.get(submission.id) && <div className="skill-row-error" role="alert">{rowErrors.get(submission.id)}</div>}
            </div>
            <div className="skill-actions">
              {submission.status !== 'withdrawn' && (
                <>
                  {submission.status === 'unpublished' ? (
                    <button className="button button-small" disabled={busy !== null} onClick={() => void act(submission, () => marketCommands.republish(submission.id, submission.lockVersion))}>重新上架</button>
                  ) : (
                    <button className="button button-small" disabled={busy !== null} onClick={() => void act(submission, () => marketCommands.unpublish(submission.id, submission.lockVersion))}>下架</button>
                  )}
                  <button className="button button-small" disabled={busy !== null} onClick={() => setResubmitting(submission)}>重新提交</button>
                  <button className="button button-small button-quiet" disabled={busy !== null} onClick={() => setWithdrawing(submission)}>撤回</button>
                </>
              )}
            </div>
            {resubmitting?.id === submission.id && (
              <ResubmitPanel submission={submission} onDone={() => { setResubmitting(null); void load(); }} />
            )}
          </li>
        ))}
      </ul>
      {result && <Pager page={page} total={result.total} onPage={setPage} />}
      {withdrawing && (
        <ConfirmDialog
          title={`撤回“${withdrawing.displayName || withdrawing.name}”？`}
          body="撤回后这个投稿会从市场中移除，且不能再上架或重新提交。"
          confirm="撤回"
          onConfirm={() => { const target = withdrawing; setWithdrawing(null); void act(target, () => marketCommands.withdraw(target.id)); }}
          onCancel={() => setWithdrawing(null)}
        />
      )}
    </div>
  );
}

/** A resubmission starts from the personal skill of the same name, checked again. */
function ResubmitPanel({ submission, onDone }: { submission: Submission; onDone: () => void }) {
  const [state, setState] = useState<{ source: string; preflight: SkillPreflight } | { error: string } | null>(null);
  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const listing = await skillCommands.list('');
        const skill = listing.skills.find((s) => s.scope === 'user' && s.name === submission.name);
        if (!skill) throw new Error(`找不到名为 ${submission.name} 的个人 Skill，请先导入新版本`);
        const source = skillFolder(skill.path);
        const preflight = await skillCommands.preflight(source);
        if (!gone) setState({ source, preflight });
      } catch (failure) {
        if (!gone) setState({ error: errorText(failure) });
      }
    })();
    return () => void (gone = true);
  }, [submission]);
  return (
    <div className="skill-preflight" data-testid="resubmit">
      {!state && <p className="muted">正在打包检查…</p>}
      {state && 'error' in state && <div className="skill-row-error" role="alert">{state.error}</div>}
      {state && 'preflight' in state && (
        <>
          <PreflightFigures preflight={state.preflight} />
          <SubmitForm sourcePath={state.source} preflight={state.preflight} submission={submission} onDone={onDone} />
        </>
      )}
      <button className="link" onClick={onDone}>收起</button>
    </div>
  );
}

function SubmitForm({ sourcePath, preflight, submission, onDone }: {
  sourcePath: string; preflight: SkillPreflight; submission: Submission | null; onDone: () => void;
}) {
  const initialType = (CAPABILITY_TYPES.find((t) => t.value === submission?.capabilityType)?.value ?? 'skill') as CapabilityType;
  const [form, setForm] = useState<SubmissionForm>({
    displayName: submission?.displayName ?? preflight.name, reason: submission?.reason ?? '', capabilityType: initialType,
    expertProfile: submission?.expertProfile ?? '', confirmedSafe: false,
  });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState(false);
  const problem = submissionProblem(form);
  const change = (patch: Partial<SubmissionForm>) => setForm((current) => ({ ...current, ...patch }));
  const send = async () => {
    if (problem) return;
    setBusy(true);
    setError(null);
    try {
      await marketCommands.submit(sourcePath, form, submission?.id ?? null);
      setSent(true);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  if (sent) {
    return (
      <div className="submit-done" role="status" data-testid="submit-done">
        {submission ? '已重新提交，新的版本会替换市场中的内容。' : '已投稿，可在“我的投稿”中查看。'}
        <button className="link" onClick={onDone}>完成</button>
      </div>
    );
  }
  const names = [...form.displayName].length;
  const reasons = [...form.reason].length;
  return (
    <form className="submit-form" data-testid="submit-form" onSubmit={(e) => { e.preventDefault(); void send(); }}>
      <h3>{submission ? '重新提交到市场' : '投稿到市场'}</h3>
      <label className="field">
        <span>上榜名称 <small className="muted">{names}/60</small></span>
        <input value={form.displayName} onChange={(e) => change({ displayName: e.target.value })} aria-label="上榜名称" />
      </label>
      <label className="field">
        <span>推荐理由 <small className="muted">{reasons}/300，至少 10 个字</small></span>
        <textarea rows={3} value={form.reason} onChange={(e) => change({ reason: e.target.value })} aria-label="推荐理由" />
      </label>
      <div className="skill-types" role="radiogroup" aria-label="能力类型">
        {CAPABILITY_TYPES.map((choice) => (
          <label key={choice.value} className={`skill-type${form.capabilityType === choice.value ? ' on' : ''}`}>
            <input type="radio" name={`submit-type-${sourcePath}`} checked={form.capabilityType === choice.value} onChange={() => change({ capabilityType: choice.value })} />
            {choice.label}
          </label>
        ))}
      </div>
      {form.capabilityType !== 'skill' && (
        <label className="field">
          <span>专家简介（可选）</span>
          <textarea rows={2} value={form.expertProfile} onChange={(e) => change({ expertProfile: e.target.value })} aria-label="专家简介" />
        </label>
      )}
      <label className="check">
        <input type="checkbox" checked={form.confirmedSafe} onChange={(e) => change({ confirmedSafe: e.target.checked })} />
        我确认这个 Skill 不含密钥、账号或客户隐私
      </label>
      {problem && (form.displayName !== '' || form.reason !== '') && <div className="muted submit-problem" data-testid="submit-problem">{problem}</div>}
      {error && <div className="skill-row-error" role="alert">{error}</div>}
      <div className="submit-actions">
        <button type="submit" className="button button-primary" disabled={problem !== null || busy}>{busy ? '正在提交…' : '提交'}</button>
      </div>
    </form>
  );
}
