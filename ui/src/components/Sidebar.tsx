import type { ProviderStatus } from '../core';
import { folderName, formatPoints, type Appearance } from '../state/prefs';
import { ChatIcon, ConnectorsIcon, DesignIcon, FolderIcon, GoalIcon, HistoryIcon, LogoMark, MonitorIcon, MoonIcon, SkillsIcon, SunIcon, TasksIcon, UserIcon, VideoIcon } from './icons';
import { Avatar } from './Avatar';
import { loginExpired } from '../state/session';

export type View = 'chat' | 'tasks' | 'history' | 'goal' | 'design' | 'project' | 'workspaces' | 'video' | 'skills' | 'connectors' | 'account';

interface Props {
  view: View;
  onView: (view: View) => void;
  provider: ProviderStatus | null;
  /** The login is expired (the status says so, or a screen met a refusal): no balance is shown then. */
  expired?: boolean;
  workspaces: string[];
  activeWorkspace: string | null;
  onWorkspace: (path: string) => void;
  appearance: Appearance;
  onAppearance: (value: Appearance) => void;
}

const appearances: { value: Appearance; label: string; Icon: typeof SunIcon }[] = [
  { value: 'light', label: '浅色', Icon: SunIcon },
  { value: 'dark', label: '深色', Icon: MoonIcon },
  { value: 'system', label: '跟随系统', Icon: MonitorIcon },
];

export function Sidebar(props: Props) {
  const { provider } = props;
  const signedIn = !!provider?.configured;
  const name = provider?.username || '未登录';
  const nav: { view: View; label: string; Icon: typeof ChatIcon }[] = [
    { view: 'chat', label: '对话', Icon: ChatIcon },
    { view: 'tasks', label: '任务', Icon: TasksIcon },
    { view: 'history', label: '历史任务', Icon: HistoryIcon },
    { view: 'goal', label: '目标', Icon: GoalIcon },
    { view: 'design', label: '设计', Icon: DesignIcon },
    ...(props.activeWorkspace ? [{ view: 'project' as View, label: '项目', Icon: FolderIcon }] : []),
    { view: 'workspaces', label: '工作区', Icon: FolderIcon },
    { view: 'video', label: '本地视频', Icon: VideoIcon },
    { view: 'skills', label: '技能', Icon: SkillsIcon },
    { view: 'connectors', label: '连接器', Icon: ConnectorsIcon },
    { view: 'account', label: '账户', Icon: UserIcon },
  ];
  return (
    <aside className="sidebar">
      <div className="brand">
        <LogoMark />
        <span className="brand-name">Orvendale</span>
      </div>
      <nav className="nav" aria-label="主导航">
        {nav.map(({ view, label, Icon }) => (
          <button
            key={view}
            className={`nav-item${props.view === view ? ' active' : ''}`}
            aria-current={props.view === view ? 'page' : undefined}
            onClick={() => props.onView(view)}
          >
            <Icon />
            <span>{label}</span>
          </button>
        ))}
      </nav>
      {props.workspaces.length > 0 && (
        <section className="side-section">
          <h2 className="side-heading">最近的文件夹</h2>
          <ul className="side-list">
            {props.workspaces.slice(-6).reverse().map((path) => (
              <li key={path}>
                <button
                  className={`side-link${props.activeWorkspace === path ? ' active' : ''}`}
                  title={path}
                  onClick={() => props.onWorkspace(path)}
                >
                  <FolderIcon className="side-link-icon" />
                  <span>{folderName(path)}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <div className="sidebar-foot">
        <div className="segmented" role="radiogroup" aria-label="外观">
          {appearances.map(({ value, label, Icon }) => (
            <button
              key={value}
              role="radio"
              aria-checked={props.appearance === value}
              title={label}
              aria-label={label}
              className={props.appearance === value ? 'on' : ''}
              onClick={() => props.onAppearance(value)}
            >
              <Icon />
            </button>
          ))}
        </div>
        <button className="account-chip" onClick={() => props.onView('account')} data-testid="account-chip">
          <Avatar url={signedIn ? provider?.avatarUrl : null} name={signedIn ? name : '?'} />
          <span className="account-chip-text">
            <span className="account-chip-name">{name}</span>
            <span className="account-chip-sub">
              {!signedIn ? '点此登录' : (props.expired ?? loginExpired(provider)) ? '登录已失效' : typeof provider?.points === 'number' ? `${formatPoints(provider.points)} 积分` : '已登录'}
            </span>
          </span>
        </button>
      </div>
    </aside>
  );
}
