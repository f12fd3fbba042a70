// Under an agent's `write` call that created a SKILL.md in its own folder of the task workspace: the offer to
// install that folder as a personal skill, with a cancel while the core copies it.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { generatedSkillFolder, skillCommands, type CapabilityType } from '../state/skills';
import { CapabilityTypeDialog } from './SkillsView';
import './skills.css';

interface Props {
  taskId: string;
  workspace: string | null;
  toolCallId: string;
  toolName: string;
  args: unknown;
  status: string;
}

type OfferState =
  | { phase: 'offer' }
  | { phase: 'choosing' }
  | { phase: 'installing'; cancelling: boolean }
  | { phase: 'installed'; name: string; path: string }
  | { phase: 'failed'; message: string };

export function GeneratedSkillOffer(props: Props) {
  const folder = props.status === 'done' ? generatedSkillFolder(props.toolName, props.args, props.workspace) : null;
  const [state, setState] = useState<OfferState>({ phase: 'offer' });
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  if (!folder || props.toolCallId === '') return null;

  const install = async (type: CapabilityType) => {
    setState({ phase: 'installing', cancelling: false });
    try {
      const installed = await skillCommands.installGenerated(props.taskId, props.toolCallId, folder, type);
      if (alive.current) setState({ phase: 'installed', name: installed.name, path: installed.path });
    } catch (error) {
      if (alive.current) setState({ phase: 'failed', message: errorText(error) });
    }
  };
  const cancel = async () => {
    setState((current) => (current.phase === 'installing' ? { ...current, cancelling: true } : current));
    try {
      await skillCommands.cancelGenerated(props.taskId, props.toolCallId);
    } catch (error) {
      // The install's own answer still comes; this only says the cancel did not reach it.
      if (alive.current) setState({ phase: 'failed', message: errorText(error) });
    }
  };

  return (
    <div className="generated-skill" data-testid="generated-skill" data-phase={state.phase}>
      <span className="generated-skill-folder">Skill 文件夹 <code>{folder}</code></span>
      {state.phase === 'offer' && (
        <button className="button button-small button-primary" onClick={() => setState({ phase: 'choosing' })}>安装为个人 Skill</button>
      )}
      {state.phase === 'choosing' && (
        <CapabilityTypeDialog title="安装为哪种能力？" detail={folder} onChoose={(type) => void install(type)} onCancel={() => setState({ phase: 'offer' })} />
      )}
      {state.phase === 'installing' && (
        <>
          <span className="muted"><span className="spinner" aria-hidden="true" /> 正在安装…</span>
          <button className="button button-small" disabled={state.cancelling} onClick={() => void cancel()}>取消</button>
        </>
      )}
      {state.phase === 'installed' && <span className="generated-skill-done" role="status">已安装为个人 Skill：{state.name}</span>}
      {state.phase === 'failed' && <span className="generated-skill-error" role="alert">{state.message}</span>}
    </div>
  );
}
