// The skill center's data: the installed-skill listing grouped by where each skill comes from, the
// personal capability types joined onto it, and the skills an agent writes inside its task workspace.
import { invoke } from '../generated/commands';
// An installed skill's `path` is the full path of its SKILL.md: the key of every row action.
import type { CapabilityType, InstalledSkill, InstalledSkillResult, SkillListing, SkillLoadError, SkillPreflight } from '../generated/commands';
export type { CapabilityType, InstalledSkill, InstalledSkillResult, SkillListing, SkillLoadError, SkillPreflight };

export type SkillScope = 'system' | 'admin' | 'user' | 'repo';

export const SCOPE_LABELS: Record<SkillScope, string> = { system: '内置', admin: '市场', user: '个人', repo: '项目' };
const SCOPE_ORDER: SkillScope[] = ['system', 'admin', 'user', 'repo'];

// The built-in skills describe themselves in English for the model (their SKILL.md, under the names the core
// installs them with); the interface describes them in Chinese.
const BUILTIN_DESCRIPTIONS: Record<string, string> = {
  'human-writing': '把文字改得平实自然：句子更短、用词具体、去掉套话。适合润色、简化或去掉术语。',
  PDF: '读取、拆分、合并和生成 PDF 文件。适合要阅读 PDF 或以 PDF 交付结果的任务。',
  Spreadsheets: '读取、创建和编辑 Excel 工作簿（.xlsx），支持公式、格式和多个工作表。适合要表格或要从工作簿读数的任务。',
  'open-kimi-ppt': '把长文或文档整理成演示大纲，再做成幻灯片。适合根据已有材料制作演示文稿。',
  'plugin-creator': '规划并编写一个小型智能体扩展（智能体可调用的工具），以 Node 模块实现。适合要给智能体新增工具的时候。',
  'ppt-master': '根据大纲生成 PowerPoint 演示文稿（.pptx），包括标题、要点、图片和表格页。适合要幻灯片的任务。',
  'skill-creator': '编写一个新的技能文件夹（含名称和描述的 SKILL.md，可附脚本），可安装为个人技能。适合把可复用的做法教给智能体。',
  'word-master': '创建和编辑 Word 文档（.docx），支持标题、列表、表格和图片。适合报告、信函等要在 Word 中打开的文档。',
};

/** The description shown for a skill: a built-in one's in Chinese, any other as its author wrote it. */
export function shownDescription(skill: Pick<InstalledSkill, 'name' | 'scope' | 'description'>): string {
  return (skill.scope === 'system' ? BUILTIN_DESCRIPTIONS[skill.name] : undefined) ?? skill.description;
}

export const CAPABILITY_TYPES: { value: CapabilityType; label: string }[] = [
  { value: 'skill', label: '技能' },
  { value: 'expert', label: '专家' },
  { value: 'expert_team', label: '专家团队' },
];
export const capabilityLabel = (type: string | undefined) => CAPABILITY_TYPES.find((t) => t.value === type)?.label ?? null;

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** The listing object of `list_installed_skills` ({ data: [{ cwd, skills, errors }] }); odd rows are dropped. */
export function readListing(reply: unknown): SkillListing {
  const data = isObject(reply) && Array.isArray(reply.data) && isObject(reply.data[0]) ? reply.data[0] : {};
  const skills = (Array.isArray(data.skills) ? data.skills : []).filter(isObject).filter((s) => typeof s.path === 'string').map((s) => ({
    name: text(s.name),
    description: text(s.description),
    path: text(s.path),
    scope: text(s.scope),
    enabled: s.enabled !== false,
  }));
  const errors = (Array.isArray(data.errors) ? data.errors : []).filter(isObject).map((e) => ({ path: text(e.path), message: text(e.message) }));
  return { cwd: text(data.cwd), skills, errors };
}

export interface SkillGroup {
  scope: string;
  label: string;
  skills: InstalledSkill[];
}

/**
 * The rows by scope: built-in, marketplace, personal, project, then any scope this interface does not know
 * (shown under its own name rather than hidden). Within a group the core's order (by name) is kept.
 */
export function groupSkills(skills: InstalledSkill[]): SkillGroup[] {
  const groups = new Map<string, InstalledSkill[]>();
  for (const scope of SCOPE_ORDER) groups.set(scope, []);
  for (const skill of skills) {
    if (!groups.has(skill.scope)) groups.set(skill.scope, []);
    groups.get(skill.scope)!.push(skill);
  }
  return [...groups]
    .filter(([, rows]) => rows.length > 0)
    .map(([scope, rows]) => ({ scope, label: SCOPE_LABELS[scope as SkillScope] ?? scope, skills: rows }));
}

/** The capability type of each personal row, by the exact `path` text that both replies carry. */
export function joinCapabilityTypes(skills: InstalledSkill[], types: unknown): Map<string, CapabilityType> {
  const joined = new Map<string, CapabilityType>();
  if (!isObject(types)) return joined;
  for (const skill of skills) {
    if (skill.scope !== 'user') continue;
    const type = types[skill.path];
    if (type === 'skill' || type === 'expert' || type === 'expert_team') joined.set(skill.path, type);
  }
  return joined;
}

/** The folder of a skill row (its SKILL.md path without the file name). */
export function skillFolder(manifestPath: string): string {
  const cut = manifestPath.lastIndexOf('/');
  return cut > 0 ? manifestPath.slice(0, cut) : manifestPath;
}

/** The listing row of a freshly installed skill: the one whose manifest lies in the installed folder. */
export function findInstalledRow(skills: InstalledSkill[], installed: InstalledSkillResult): InstalledSkill | null {
  return skills.find((s) => skillFolder(s.path) === installed.path.replace(/\/+$/, '')) ??
    skills.find((s) => s.scope === 'user' && s.name === installed.name) ?? null;
}

/** A file size for people: bytes, KB or MB with one decimal. */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

/**
 * The skill folder, relative to the task workspace, of a `write` tool call that created a SKILL.md inside
 * that workspace; null for any other call. The file must be named exactly SKILL.md and lie in a folder of
 * its own below the workspace (the core refuses the workspace itself); a path climbing out with ".." or an
 * absolute path outside the workspace is not offered.
 */
export function generatedSkillFolder(toolName: string, args: unknown, workspace: string | null): string | null {
  if (toolName !== 'write' || !isObject(args)) return null;
  const raw = typeof args.path === 'string' ? args.path : typeof args.file_path === 'string' ? args.file_path : null;
  if (raw === null || raw.trim() === '') return null;
  let relative = raw.trim();
  if (relative.startsWith('/')) {
    const root = (workspace ?? '').replace(/\/+$/, '');
    if (root === '' || !relative.startsWith(`${root}/`)) return null;
    relative = relative.slice(root.length + 1);
  } else if (relative.startsWith('~')) {
    return null;
  }
  const parts = relative.split('/').filter((part) => part !== '' && part !== '.');
  if (parts.some((part) => part === '..')) return null;
  if (parts.length < 2 || parts[parts.length - 1] !== 'SKILL.md') return null;
  return parts.slice(0, -1).join('/');
}

export const skillCommands = {
  list: async (workspace: string) => readListing(await invoke('list_installed_skills', { workspace })),
  capabilityTypes: () => invoke('list_personal_capability_types'),
  setEnabled: (path: string, name: string, enabled: boolean) =>
    invoke('set_installed_skill_enabled', { path, name, enabled }),
  install: (sourcePath: string, capabilityType: CapabilityType) =>
    invoke('install_skill', { sourcePath, capabilityType }),
  installGenerated: (threadId: string, callId: string, relativePath: string, capabilityType: CapabilityType) =>
    invoke('install_generated_skill', { threadId, callId, relativePath, capabilityType }),
  cancelGenerated: (threadId: string, callId: string) => invoke('cancel_generated_skill_install', { threadId, callId }),
  preflight: (sourcePath: string) => invoke('skill_market_preflight', { sourcePath }),
  /** The host's file chooser: a folder, or one .zip file; null when the user closed it. */
  pickSource: async (kind: 'folder' | 'zip'): Promise<string | null> => {
    const options = kind === 'folder'
      ? { directory: true, multiple: false, title: '选择 Skill 文件夹' }
      : { directory: false, multiple: false, title: '选择 Skill 压缩包', filters: [{ name: 'Skill 压缩包', extensions: ['zip'] }] };
    const picked = await invoke('plugin:dialog|open', { options });
    return typeof picked === 'string' && picked !== '' ? picked : null;
  },
};
