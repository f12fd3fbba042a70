// The skill center: the skills of the agent home and of the open project, their switches, imports from a
// folder or a .zip, and the check a personal skill gets before it goes to the marketplace.
import { useEscape } from '../hooks/useEscape';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import {
  capabilityLabel, CAPABILITY_TYPES, findInstalledRow, formatBytes, groupSkills, joinCapabilityTypes, shownDescription, skillCommands, skillFolder,
  type CapabilityType, type InstalledSkill, type SkillListing, type SkillPreflight,
} from '../state/skills';
import './skills.css';

/** Asks which capability type a skill being installed gets. */
export function CapabilityTypeDialog(props: { title: string; detail?: string; onChoose: (type: CapabilityType) => void; onCancel: () => void }) {
  const [type, setType] = useState<CapabilityType>('skill');
  useEscape(props.onCancel);
  return (
    <div className="dialog-backdrop" role="presentation" onClick={props.onCancel}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="capability-title" onClick={(e) => e.stopPropagation()}>
        <h2 id="capability-title">{props.title}</h2>
        {props.detail && <p className="skill-dialog-detail" title={props.detail}>{props.detail}</p>}
        <div className="skill-types" role="radiogroup" aria-label="能力类型">
          {CAPABILITY_TYPES.map((choice) => (
            <label key={choice.value} className={`skill-type${type === choice.value ? ' on' : ''}`}>
              <input type="radio" name="capability-type" value={choice.value} checked={type === choice.value} onChange={() => setType(choice.value)} />
              {choice.label}
            </label>
          ))}
        </div>
        <div className="dialog-actions">
          <button className="button" onClick={props.onCancel}>取消</button>
          <button className="button button-primary" onClick={() => props.onChoose(type)} autoFocus>安装</button>
        </div>
      </div>
    </div>
  );
}

interface ImportJob {
  id: number;
  source: string;
  state: 'running' | 'done' | 'failed';
  message: string;
}

interface RowState {
  busy: boolean;
  error: string | null;
}

interface PreflightState {
  path: string;
  name: string;
  result: SkillPreflight | null;
  error: string | null;
}

export interface SkillRowActions {
  /** Extra actions of a row (removal, submission), supplied by the marketplace side of the center. */
  extra?: (skill: InstalledSkill, refresh: () => Promise<void>) => React.ReactNode;
  /** What follows a successful preflight (the submission form). */
  afterPreflight?: (skill: InstalledSkill, preflight: SkillPreflight, close: () => void) => React.ReactNode;
}

export function InstalledSkills({ workspace, actions }: { workspace: string; actions?: SkillRowActions }) {
  const [listing, setListing] = useState<SkillListing | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [types, setTypes] = useState<Map<string, CapabilityType>>(new Map());
  const [typesError, setTypesError] = useState<string | null>(null);
  const [rows, setRows] = useState<Map<string, RowState>>(new Map());
  const [selected, setSelected] = useState<string | null>(null);
  const [imports, setImports] = useState<ImportJob[]>([]);
  const [menu, setMenu] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const [pickError, setPickError] = useState<string | null>(null);
  const [preflight, setPreflight] = useState<PreflightState | null>(null);
  const nextImport = useRef(1);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const refresh = useCallback(async (): Promise<SkillListing | null> => {
    let fresh: SkillListing | null = null;
    try {
      fresh = await skillCommands.list(workspace);
      if (!alive.current) return fresh;
      setListing(fresh);
      setListError(null);
    } catch (error) {
      if (alive.current) setListError(errorText(error));
      return null;
    }
    try {
      const reply = await skillCommands.capabilityTypes();
      if (alive.current) {
        setTypes(joinCapabilityTypes(fresh.skills, reply));
        setTypesError(null);
      }
    } catch (error) {
      if (alive.current) setTypesError(errorText(error));
    }
    return fresh;
  }, [workspace]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  useEffect(() => {
    if (!selected) return;
    document.querySelector(`[data-skill-path="${CSS.escape(selected)}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [selected, listing]);

  const setRow = (path: string, state: RowState) => setRows((current) => new Map(current).set(path, state));

  const toggle = async (skill: InstalledSkill, enabled: boolean) => {
    setRow(skill.path, { busy: true, error: null });
    // The switch moves at once; the core's answer decides where it stays.
    setListing((current) => current && { ...current, skills: current.skills.map((s) => (s.path === skill.path ? { ...s, enabled } : s)) });
    try {
      const reply = await skillCommands.setEnabled(skill.path, skill.name, enabled);
      const effective = reply?.effectiveEnabled === true;
      setListing((current) => current && { ...current, skills: current.skills.map((s) => (s.path === skill.path ? { ...s, enabled: effective } : s)) });
      setRow(skill.path, { busy: false, error: null });
    } catch (error) {
      setListing((current) => current && { ...current, skills: current.skills.map((s) => (s.path === skill.path ? { ...s, enabled: skill.enabled } : s)) });
      setRow(skill.path, { busy: false, error: errorText(error) });
    }
  };

  const pick = async (kind: 'folder' | 'zip') => {
    setMenu(false);
    setPickError(null);
    try {
      const source = await skillCommands.pickSource(kind);
      if (source) setPending(source);
    } catch (error) {
      setPickError(errorText(error));
    }
  };

  const install = async (source: string, type: CapabilityType) => {
    setPending(null);
    const id = nextImport.current++;
    const update = (change: Partial<ImportJob>) => setImports((list) => list.map((job) => (job.id === id ? { ...job, ...change } : job)));
    setImports((list) => [...list, { id, source, state: 'running', message: '' }]);
    try {
      const installed = await skillCommands.install(source, type);
      update({ state: 'done', message: `已导入 ${installed.name}` });
      const fresh = await refresh();
      const row = fresh ? findInstalledRow(fresh.skills, installed) : null;
      if (row && alive.current) setSelected(row.path);
    } catch (error) {
      update({ state: 'failed', message: errorText(error) });
    }
  };

  const check = async (skill: InstalledSkill) => {
    setPreflight({ path: skill.path, name: skill.name, result: null, error: null });
    try {
      const result = await skillCommands.preflight(skillFolder(skill.path));
      setPreflight((current) => (current?.path === skill.path ? { ...current, result } : current));
    } catch (error) {
      setPreflight((current) => (current?.path === skill.path ? { ...current, error: errorText(error) } : current));
    }
  };

  const groups = listing ? groupSkills(listing.skills) : [];
  return (
    <div className="skills-installed">
      <div className="skills-toolbar">
        <p className="muted">{workspace ? `包括当前项目 ${workspace} 中的 Skill。` : '未打开项目：只列出智能体主目录中的 Skill。'}</p>
        <div className="skills-import">
          <button className="button button-small" onClick={() => void refresh()}>刷新</button>
          <button className="button button-small button-primary" aria-expanded={menu} onClick={() => setMenu((open) => !open)}>导入 Skill</button>
          {menu && (
            <div className="skills-menu" role="menu">
              <button role="menuitem" onClick={() => void pick('folder')}>从文件夹导入…</button>
              <button role="menuitem" onClick={() => void pick('zip')}>从 .zip 文件导入…</button>
            </div>
          )}
        </div>
      </div>
      {pickError && <div className="banner banner-error" role="alert">无法打开文件选择：{pickError}</div>}
      {imports.length > 0 && (
        <ul className="skill-imports" data-testid="skill-imports">
          {imports.map((job) => (
            <li key={job.id} className={`skill-import skill-import-${job.state}`} data-state={job.state}>
              {job.state === 'running' && <span className="spinner" aria-hidden="true" />}
              <span className="skill-import-source" title={job.source}>{job.source}</span>
              <span className="skill-import-message" role={job.state === 'failed' ? 'alert' : undefined}>
                {job.state === 'running' ? '正在导入…' : job.message}
              </span>
              {job.state !== 'running' && (
                <button className="link" onClick={() => setImports((list) => list.filter((j) => j.id !== job.id))}>关闭</button>
              )}
            </li>
          ))}
        </ul>
      )}
      {listError && (
        <div className="skills-empty" role="alert" data-testid="skills-list-error">
          <h2>无法读取 Skill 列表</h2>
          <p className="skills-error-text">{listError}</p>
          <p className="muted">智能体主目录会在第一次运行任务时建立；建立后点“刷新”。</p>
        </div>
      )}
      {typesError && <div className="banner banner-error" role="alert">无法读取个人 Skill 的能力类型：{typesError}</div>}
      {!listing && !listError && <p className="muted">正在读取 Skill…</p>}
      {listing && listing.skills.length === 0 && (
        <div className="skills-empty" data-testid="skills-empty">
          <h2>还没有安装任何 Skill</h2>
          <p className="muted">点“导入 Skill”从文件夹或 .zip 文件导入，或在任务中让智能体写一个。</p>
        </div>
      )}
      {groups.map((group) => (
        <section key={group.scope} className="skill-group" data-scope={group.scope}>
          <h2 className="skill-group-title">{group.label}<span className="muted"> · {group.skills.length}</span></h2>
          <ul className="skill-list">
            {group.skills.map((skill) => {
              const row = rows.get(skill.path);
              const project = skill.scope === 'repo';
              const type = capabilityLabel(types.get(skill.path));
              return (
                <li key={`${skill.scope}:${skill.path}`} className={`skill-row${selected === skill.path ? ' selected' : ''}`} data-skill-path={skill.path} data-testid="skill-row">
                  <div className="skill-text">
                    <div className="skill-name">
                      {skill.name}
                      {type && <span className="tag skill-type-tag" data-testid="skill-type">{type}</span>}
                    </div>
                    <div className="skill-description">{shownDescription(skill)}</div>
                    {/* A built-in skill's copy lies in the data folder, which is nothing the person works in. */}
                    {skill.scope === 'system' ? (
                      <div className="skill-path muted">内置技能</div>
                    ) : (
                      <div className="skill-path muted" title={skill.path}>{skill.path}</div>
                    )}
                    {row?.error && <div className="skill-row-error" role="alert">{row.error}</div>}
                    {project && <div className="muted skill-hint">项目 Skill 随项目文件夹提供，不能在这里开关。</div>}
                  </div>
                  <div className="skill-actions">
                    {skill.scope === 'user' && (
                      <button className="button button-small" onClick={() => void check(skill)}>投稿前检查</button>
                    )}
                    {actions?.extra?.(skill, async () => void (await refresh()))}
                    <label className="skill-switch" title={project ? '项目 Skill 不能在这里开关' : skill.enabled ? '已启用' : '已停用'}>
                      <input
                        type="checkbox"
                        role="switch"
                        aria-label={`启用 ${skill.name}`}
                        checked={skill.enabled}
                        disabled={project || row?.busy}
                        onChange={(e) => void toggle(skill, e.target.checked)}
                      />
                      <span className="skill-switch-track" aria-hidden="true" />
                    </label>
                  </div>
                  {preflight?.path === skill.path && (
                    <div className="skill-preflight" data-testid="skill-preflight">
                      {!preflight.result && !preflight.error && <p className="muted">正在打包检查…</p>}
                      {preflight.error && <div className="skill-row-error" role="alert">{preflight.error}</div>}
                      {preflight.result && <PreflightFigures preflight={preflight.result} />}
                      {preflight.result && actions?.afterPreflight?.(skill, preflight.result, () => setPreflight(null))}
                      <button className="link" onClick={() => setPreflight(null)}>收起</button>
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        </section>
      ))}
      {listing && listing.errors.length > 0 && (
        <section className="skill-group skill-errors" data-testid="skill-errors">
          <h2 className="skill-group-title">无法读取<span className="muted"> · {listing.errors.length}</span></h2>
          <ul className="skill-list">
            {listing.errors.map((failure, index) => (
              <li key={`${failure.path}-${index}`} className="skill-row skill-row-broken">
                <div className="skill-text">
                  <div className="skill-path" title={failure.path}>{failure.path}</div>
                  <div className="skill-row-error">{failure.message}</div>
                </div>
              </li>
            ))}
          </ul>
        </section>
      )}
      {pending && (
        <CapabilityTypeDialog title="导入为哪种能力？" detail={pending} onChoose={(type) => void install(pending, type)} onCancel={() => setPending(null)} />
      )}
    </div>
  );
}

/** The figures of a packed skill, as a submission would send it. */
export function PreflightFigures({ preflight }: { preflight: SkillPreflight }) {
  return (
    <dl className="skill-figures">
      <div><dt>文件</dt><dd data-testid="preflight-files">{preflight.fileCount} 个</dd></div>
      <div><dt>源文件大小</dt><dd data-testid="preflight-source">{formatBytes(preflight.sourceBytes)}</dd></div>
      <div><dt>压缩包大小</dt><dd data-testid="preflight-archive">{formatBytes(preflight.archiveBytes)}</dd></div>
      <div className="skill-sha"><dt>SHA-256</dt><dd data-testid="preflight-sha">{preflight.sha256}</dd></div>
    </dl>
  );
}

export type SkillTab = { id: string; label: string; render: () => React.ReactNode };

export function SkillsView({ workspace, tabs = [], actions }: { workspace: string; tabs?: SkillTab[]; actions?: SkillRowActions }) {
  const [tab, setTab] = useState('installed');
  return (
    <div className="page skills-page" data-testid="skills">
      <header className="page-header skills-header">
        <div>
          <h1>技能</h1>
          <p className="muted">智能体在任务中可以使用的 Skill。停用的 Skill 不会出现在新任务中。</p>
        </div>
        {tabs.length > 0 && (
          <div className="segmented-tabs" role="tablist">
            <button role="tab" aria-selected={tab === 'installed'} onClick={() => setTab('installed')}>已安装</button>
            {tabs.map((t) => (
              <button key={t.id} role="tab" aria-selected={tab === t.id} onClick={() => setTab(t.id)}>{t.label}</button>
            ))}
          </div>
        )}
      </header>
      {tab === 'installed' ? <InstalledSkills workspace={workspace} actions={actions} /> : tabs.find((t) => t.id === tab)?.render()}
    </div>
  );
}
