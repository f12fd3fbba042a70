// Line icons drawn inline, so the interface needs no icon font.
type Props = { className?: string };
const base = { width: 18, height: 18, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', strokeWidth: 1.8, strokeLinecap: 'round' as const, strokeLinejoin: 'round' as const };

export const ChatIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><path d="M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.6A8 8 0 1 1 21 12Z" /></svg>
);
export const FolderIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2Z" /></svg>
);
export const UserIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><circle cx="12" cy="8" r="4" /><path d="M4 21a8 8 0 0 1 16 0" /></svg>
);
export const SunIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><circle cx="12" cy="12" r="4" /><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" /></svg>
);
export const MoonIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><path d="M21 13A9 9 0 1 1 11 3a7 7 0 0 0 10 10Z" /></svg>
);
export const MonitorIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><rect x="3" y="4" width="18" height="12" rx="2" /><path d="M8 20h8M12 16v4" /></svg>
);
export const SendIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><path d="M12 19V5M5 12l7-7 7 7" /></svg>
);
export const StopIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><rect x="7" y="7" width="10" height="10" rx="1.5" fill="currentColor" /></svg>
);
export const ImageIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><rect x="3" y="4" width="18" height="16" rx="2" /><circle cx="9" cy="10" r="2" /><path d="m21 17-5-5-9 8" /></svg>
);
export const GlobeIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><circle cx="12" cy="12" r="9" /><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18" /></svg>
);
export const CloseIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><path d="M6 6l12 12M18 6 6 18" /></svg>
);
export const BookIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><path d="M4 5a2 2 0 0 1 2-2h13v16H6a2 2 0 0 0-2 2Z" /><path d="M4 19V5M19 19v2H6" /></svg>
);
export const NewWindowIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><path d="M14 4h6v6M20 4l-8 8" /><path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4" /></svg>
);
export const PlusIcon = (p: Props) => (
  <svg {...base} className={p.className} aria-hidden="true"><path d="M12 5v14M5 12h14" /></svg>
);
export const LogoMark = (p: Props) => (
  <svg width="28" height="28" viewBox="0 0 32 32" className={p.className} aria-hidden="true">
    <rect width="32" height="32" rx="9" fill="var(--accent)" />
    <path d="M16 7a9 9 0 1 0 9 9" fill="none" stroke="#fff" strokeWidth="2.6" strokeLinecap="round" />
    <circle cx="23.5" cy="9.5" r="2.4" fill="#fff" />
  </svg>
);

// The icons of the views the sidebar names: here, so the sidebar does not load the views themselves.
export const TasksIcon = (p: { className?: string }) => (
  <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" className={p.className} aria-hidden="true">
    <rect x="3" y="4" width="18" height="16" rx="3" /><path d="m7 10 3 2.5L7 15M12.5 15H17" />
  </svg>
);

export const HistoryIcon = (p: { className?: string }) => (
  <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" className={p.className} aria-hidden="true">
    <path d="M3.5 12a8.5 8.5 0 1 0 2.5-6" /><path d="M3.5 4v4h4" /><path d="M12 7.5V12l3 2" />
  </svg>
);

export const GoalIcon = (p: { className?: string }) => (
  <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" className={p.className} aria-hidden="true">
    <circle cx="12" cy="12" r="8.5" /><circle cx="12" cy="12" r="4.5" /><circle cx="12" cy="12" r="0.8" fill="currentColor" />
  </svg>
);

export const DesignIcon = (p: { className?: string }) => (
  <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" className={p.className} aria-hidden="true">
    <rect x="3" y="4" width="18" height="16" rx="2" /><circle cx="9" cy="10" r="2" /><path d="m21 16-5-5-9 9" />
  </svg>
);

export const VideoIcon = (p: { className?: string }) => (
  <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" className={p.className} aria-hidden="true">
    <rect x="3" y="5" width="13" height="14" rx="2" /><path d="m16 10 5-3v10l-5-3" />
  </svg>
);

export function SkillsIcon(props: { className?: string }) {
  return (
    <svg className={props.className} width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M12 3l2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.4l-5.2 2.7 1-5.8L3.5 9.2l5.9-.9z" />
    </svg>
  );
}

export function ConnectorsIcon(props: { className?: string }) {
  return (
    <svg className={props.className} width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M9 7V3M15 7V3M7 7h10v4a5 5 0 0 1-10 0zM12 16v5" />
    </svg>
  );
}
