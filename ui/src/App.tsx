import { lazy, Suspense, useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { errorText } from './bridge';
import { core, watchOpenTargets, type ProviderStatus } from './core';
import { loadAppearance, mergeTargets, resolveDark, saveAppearance, systemPrefersDark, type Appearance } from './state/prefs';
import { Sidebar, type View } from './components/Sidebar';
import { ChatView } from './components/ChatView';
import { durableStore } from './durableStore';
import { conversationStore } from './conversationStore';
import { refreshModelCatalog } from './modelCatalog';
import { watchUsageSynced } from './usageReporter';
import { useUnreadMarks } from './state/unread';
import { currentRefusals, expiredLoginText, loginExpired, watchRefusals } from './state/session';
import { afterFirstPaint, firstRenderCommitted } from './firstPaint';

// The first view (chat) comes with the page; every other view is loaded when it is first shown, so the first
// paint parses and runs only what it shows.
const AccountView = lazy(() => import('./components/AccountView').then((m) => ({ default: m.AccountView })));
const ReloginDialog = lazy(() => import('./components/AccountView').then((m) => ({ default: m.ReloginDialog })));
const WorkspacesView = lazy(() => import('./components/WorkspacesView').then((m) => ({ default: m.WorkspacesView })));
const TasksView = lazy(() => import('./components/TasksView').then((m) => ({ default: m.TasksView })));
const TaskWindow = lazy(() => import('./components/TasksView').then((m) => ({ default: m.TaskWindow })));
const HistoryView = lazy(() => import('./components/HistoryView').then((m) => ({ default: m.HistoryView })));
const GoalView = lazy(() => import('./components/GoalView').then((m) => ({ default: m.GoalView })));
const ProjectView = lazy(() => import('./components/ProjectView').then((m) => ({ default: m.ProjectView })));
const DesignView = lazy(() => import('./components/DesignView').then((m) => ({ default: m.DesignView })));
const VideoView = lazy(() => import('./components/VideoView').then((m) => ({ default: m.VideoView })));
const SkillCenter = lazy(() => import('./components/MarketView').then((m) => ({ default: m.SkillCenter })));
const ConnectorsView = lazy(() => import('./components/ConnectorsView').then((m) => ({ default: m.ConnectorsView })));

export function App() {
  const thread = new URLSearchParams(window.location.search).get('thread');
  return thread !== null ? <TaskWindowApp threadId={thread} /> : <MainApp />;
}

/** A window opened on one task (`index.html?thread=<task id>`). */
function TaskWindowApp({ threadId }: { threadId: string }) {
  useUnreadMarks(durableStore);
  useEffect(() => {
    const dark = resolveDark(loadAppearance(), systemPrefersDark());
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
    void durableStore.load();
    firstRenderCommitted();
  }, []);
  return (
    <Suspense fallback={null}>
      <TaskWindow threadId={threadId} />
    </Suspense>
  );
}

function MainApp() {
  const [view, setView] = useState<View>('chat');
  const [provider, setProvider] = useState<ProviderStatus | null>(null);
  const [providerError, setProviderError] = useState<string | null>(null);
  const [appearance, setAppearance] = useState<Appearance>(loadAppearance);
  const [systemDark, setSystemDark] = useState(systemPrefersDark);
  const [targets, setTargets] = useState<string[]>([]);
  const [targetsError, setTargetsError] = useState<string | null>(null);
  const [activeWorkspace, setActiveWorkspace] = useState<string | null>(null);
  const [newTaskFolder, setNewTaskFolder] = useState<string | null>(null);
  const [openTask, setOpenTask] = useState<{ id: string } | null>(null);
  const [durableReady, setDurableReady] = useState(false);
  const [durableError, setDurableError] = useState<string | null>(null);
  const dark = resolveDark(appearance, systemDark);
  useUnreadMarks(durableStore);

  const refreshProvider = useCallback(async () => {
    try {
      setProvider(await core.providerGet());
      setProviderError(null);
    } catch (error) {
      setProviderError(errorText(error));
    }
  }, []);

  useEffect(() => {
    void refreshProvider();
  }, [refreshProvider]);

  useEffect(firstRenderCommitted, []);

  // Task events are followed from the start, so a task keeps its timeline while another view shows; the
  // store's code comes right after the first paint, the tasks view's when the view is first shown.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void afterFirstPaint.then(() => import('./taskStore')).then(({ taskStore }) => {
      if (gone) return;
      taskStore.start();
      stop = () => taskStore.stop();
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  // The chat's answers arrive whatever view shows; its conversations come back from the durable state.
  useEffect(() => {
    void conversationStore.start();
    return () => conversationStore.stop();
  }, []);

  // Unfinished design videos are followed again from the start, once the store's code has come.
  useEffect(() => {
    void afterFirstPaint
      .then(() => import('./designVideoStore'))
      .then(({ designVideoStore }) => designVideoStore.start());
  }, []);

  useEffect(() => {
    const query = window.matchMedia?.('(prefers-color-scheme: dark)');
    if (!query) return;
    const follow = (event: MediaQueryListEvent) => setSystemDark(event.matches);
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, []);

  useEffect(() => {
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
    document.querySelector('meta[name="theme-color"]')?.setAttribute('content', dark ? '#17181A' : '#F4F4EF');
    core.syncAppearance(dark).catch((error) => console.warn('sync_app_appearance:', errorText(error)));
  }, [dark]);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    watchOpenTargets((incoming) => setTargets((list) => mergeTargets(list, incoming))).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      (error) => setTargetsError(errorText(error)),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  // The workspace list and the active workspace outlive the window: loaded once, saved on every change.
  useEffect(() => {
    const stop = durableStore.subscribe(() => setDurableError(durableStore.error));
    void durableStore.load().then(() => {
      if (!durableStore.loaded) return;
      const kept = durableStore.getJson<unknown>('orvendale-workspaces', []);
      const list = Array.isArray(kept) ? kept.filter((item): item is string => typeof item === 'string' && item !== '') : [];
      setTargets((incoming) => mergeTargets(list, incoming));
      const active = durableStore.getJson<unknown>('orvendale-workspace', null);
      if (typeof active === 'string' && active !== '') setActiveWorkspace((current) => current ?? active);
      setDurableReady(true);
    });
    return () => {
      stop();
    };
  }, []);
  useEffect(() => {
    // Only a list that differs from the stored one (a missing list is an empty one) is written: the loaded list
    // written back would be this window's change, replayed over a list another window (or the next document of
    // this one) saves meanwhile.
    if (!durableReady) return;
    if (JSON.stringify(durableStore.getJson<unknown>('orvendale-workspaces', [])) === JSON.stringify(targets)) return;
    durableStore.setJson('orvendale-workspaces', targets);
  }, [durableReady, targets]);
  useEffect(() => {
    if (durableReady) durableStore.set('orvendale-workspace', activeWorkspace === null ? null : JSON.stringify(activeWorkspace));
  }, [durableReady, activeWorkspace]);

  const chooseAppearance = (value: Appearance) => {
    saveAppearance(value);
    setAppearance(value);
  };

  const signedIn = !!provider?.configured;
  // An expired login, whichever screen met the refusal: one banner with 重新登录 everywhere, and the form in a
  // dialog over the screen, so nothing the person typed there is lost.
  const refusals = useSyncExternalStore(watchRefusals, currentRefusals);
  const expired = signedIn && (loginExpired(provider) || refusals.account || refusals.model);
  const [relogin, setRelogin] = useState(false);
  const signedInAgain = (status: ProviderStatus) => {
    setProvider(status);
    setRelogin(false);
  };
  // The balance the sidebar shows, read as soon as the login is known (the status after a start has none), after
  // each sign-in over an expired one, and whenever a usage report reached the account service.
  const billingReady = signedIn && provider?.billingAuthenticated === true && !expired;
  useEffect(() => {
    if (!billingReady) return;
    let gone = false;
    const read = () =>
      core.points().then(
        (balance) => {
          const points = balance?.points;
          if (!gone && typeof points === 'number') setProvider((known) => (known?.configured ? { ...known, points } : known));
        },
        (failure) => console.warn('billing_points:', errorText(failure)),
      );
    void read();
    const stop = watchUsageSynced(() => void read());
    return () => {
      gone = true;
      stop();
    };
  }, [billingReady, provider?.username]);
  // The models on offer come from the account service's catalogue, read again at each sign-in.
  useEffect(() => {
    if (signedIn) void refreshModelCatalog();
  }, [signedIn]);

  return (
    <div className="frame">
      <Sidebar
        view={view}
        onView={setView}
        provider={provider}
        expired={expired}
        workspaces={targets}
        activeWorkspace={activeWorkspace}
        onWorkspace={(path) => {
          setActiveWorkspace(path);
          setView('project');
        }}
        appearance={appearance}
        onAppearance={chooseAppearance}
      />
      <main className="main">
        {durableError && (
          <div className="banner banner-error" role="alert">
            <span>工作区状态：{durableError}</span>
          </div>
        )}
        {providerError && (
          <div className="banner banner-error" role="alert">
            <span>无法读取账户状态：{providerError}</span>
            <button className="link" onClick={() => void refreshProvider()}>重试</button>
          </div>
        )}
        {expired && view !== 'account' && (
          <div className="banner banner-warn" role="status" data-testid="login-expired-banner">
            <span>{expiredLoginText({ ...refusals, account: refusals.account || loginExpired(provider) })}</span>
            <button className="button button-small button-primary" onClick={() => setRelogin(true)}>重新登录</button>
          </div>
        )}
        <Suspense fallback={null}>
        {relogin && (
          <ReloginDialog provider={provider} onProvider={signedInAgain} onRefresh={refreshProvider} onClose={() => setRelogin(false)} />
        )}
        {view === 'chat' && (
          <ChatView
            signedIn={signedIn}
            provider={provider}
            workspace={activeWorkspace}
            onLogin={() => (signedIn ? setRelogin(true) : setView('account'))}
          />
        )}
        {view === 'tasks' && (
          <TasksView
            folders={targets}
            newTaskFolder={newTaskFolder}
            openTask={openTask}
            onFolderUsed={(path) => setTargets((list) => mergeTargets(list, [path]))}
          />
        )}
        {view === 'history' && (
          <HistoryView
            onOpenTask={(id) => {
              setOpenTask({ id });
              setView('tasks');
            }}
            onOpenConversation={() => setView('chat')}
          />
        )}
        {view === 'goal' && <GoalView />}
        {view === 'design' && <DesignView />}
        {view === 'project' && activeWorkspace && (
          <ProjectView workspace={activeWorkspace} onReferenced={(target) => setView(target === 'chat' ? 'chat' : 'tasks')} />
        )}
        {view === 'workspaces' && (
          <WorkspacesView
            targets={targets}
            error={targetsError}
            active={activeWorkspace}
            onOpen={(path) => {
              // Opening a workspace browses its project; the chat is reached from there (引用到对话).
              setActiveWorkspace(path);
              setView('project');
            }}
            onNewTask={(path) => {
              setNewTaskFolder(path);
              setView('tasks');
            }}
            onAdd={(path) => setTargets((list) => mergeTargets(list, [path]))}
          />
        )}
        {view === 'video' && <VideoView onInserted={(target) => setView(target === 'chat' ? 'chat' : 'tasks')} />}
        {view === 'skills' && <SkillCenter workspace={activeWorkspace ?? ''} signedIn={signedIn} />}
        {view === 'connectors' && <ConnectorsView />}
        {view === 'account' && (
          <AccountView
            provider={provider}
            onProvider={setProvider}
            onRefresh={refreshProvider}
          />
        )}
        </Suspense>
      </main>
    </div>
  );
}
