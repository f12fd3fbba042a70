import { useEscape } from '../hooks/useEscape';

/** A question with a cancel and a (dangerous) confirm button; Escape cancels. */
export function ConfirmDialog(props: { title: string; body: string; confirm: string; onConfirm: () => void; onCancel: () => void }) {
  useEscape(props.onCancel);
  return (
    <div className="dialog-backdrop" role="presentation" onClick={props.onCancel}>
      <div className="dialog" role="alertdialog" aria-modal="true" aria-labelledby="dialog-title" onClick={(e) => e.stopPropagation()}>
        <h2 id="dialog-title">{props.title}</h2>
        <p>{props.body}</p>
        <div className="dialog-actions">
          <button className="button" onClick={props.onCancel} autoFocus>
            取消
          </button>
          <button className="button button-danger" onClick={props.onConfirm}>
            {props.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
