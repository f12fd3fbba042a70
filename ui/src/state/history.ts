// Past task sessions as the core lists them (`pi_session_list`), and the checks made before changing one.
import type { SessionSummary } from '../generated/commands';
import { folderName } from './prefs';

// A summary's `id` is the thread id (the task id recorded in the session, else the session id); its `updatedAt`
// is the session file's last-write time in whole seconds since 1970, null when the core could not read it.
export type { SessionSummary };

export const UNTITLED_TASK = '未命名任务';
export const SESSION_NAME_MAX = 200;
export const SESSION_NAME_INVALID = '任务名称无效，长度不能超过 200 个字符';

/** The name a row shows: its own, else the preview, else the untitled text. */
export function sessionTitle(summary: SessionSummary): string {
  if (summary.name && summary.name.trim() !== '') return summary.name;
  if (summary.preview.trim() !== '') return summary.preview;
  return UNTITLED_TASK;
}

/** The core's list as it came, with anything that is not a usable record dropped. */
export function readSummaries(value: unknown): SessionSummary[] {
  if (!Array.isArray(value)) return [];
  const list: SessionSummary[] = [];
  for (const item of value) {
    if (!item || typeof item !== 'object') continue;
    const record = item as Record<string, unknown>;
    if (typeof record.id !== 'string' || typeof record.path !== 'string') continue;
    list.push({
      id: record.id,
      sessionId: typeof record.sessionId === 'string' ? record.sessionId : record.id,
      name: typeof record.name === 'string' ? record.name : null,
      preview: typeof record.preview === 'string' ? record.preview : '',
      cwd: typeof record.cwd === 'string' ? record.cwd : '',
      updatedAt: typeof record.updatedAt === 'number' && Number.isFinite(record.updatedAt) && record.updatedAt > 0 ? record.updatedAt : null,
      path: record.path,
    });
  }
  return list;
}

/** Rows whose name, preview or folder name contain every word of the query (case-insensitive). */
export function filterSummaries(list: SessionSummary[], query: string): SessionSummary[] {
  const words = query.toLocaleLowerCase().split(/\s+/).filter((word) => word !== '');
  if (words.length === 0) return list;
  return list.filter((summary) => {
    const haystack = [summary.name ?? '', summary.preview, summary.cwd ? folderName(summary.cwd) : ''].join('\n').toLocaleLowerCase();
    return words.every((word) => haystack.includes(word));
  });
}

export interface DayGroup {
  key: string;
  label: string;
  items: SessionSummary[];
}

const startOfDay = (ms: number) => {
  const day = new Date(ms);
  day.setHours(0, 0, 0, 0);
  return day.getTime();
};

function dayLabel(dayStart: number, now: number): string {
  const today = startOfDay(now);
  const days = Math.round((today - dayStart) / 86_400_000);
  if (days === 0) return '今天';
  if (days === 1) return '昨天';
  const date = new Date(dayStart);
  const monthDay = `${date.getMonth() + 1}月${date.getDate()}日`;
  return date.getFullYear() === new Date(now).getFullYear() ? monthDay : `${date.getFullYear()}年${monthDay}`;
}

/** Consecutive rows of the same local day under one heading, in the list's own order (newest first). */
/** `now` in milliseconds, as Date.now() gives it. */
export function groupByDay(list: SessionSummary[], now: number): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const summary of list) {
    const key = summary.updatedAt === null ? 'unknown' : String(startOfDay(summary.updatedAt * 1000));
    const last = groups[groups.length - 1];
    if (last && last.key === key) {
      last.items.push(summary);
      continue;
    }
    const label = summary.updatedAt === null ? '时间未知' : dayLabel(Number(key), now);
    groups.push({ key, label, items: [summary] });
  }
  return groups;
}

/** "刚刚", "5 分钟前", "3 小时前", "2 天前", else the date; `seconds` as the core counts them, `now` in ms. */
export function relativeTime(updatedAt: number | null, now: number): string {
  if (updatedAt === null) return '';
  const ms = updatedAt * 1000;
  const seconds = Math.max(0, Math.floor((now - ms) / 1000));
  if (seconds < 60) return '刚刚';
  if (seconds < 3600) return `${Math.floor(seconds / 60)} 分钟前`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)} 小时前`;
  if (seconds < 7 * 86_400) return `${Math.floor(seconds / 86_400)} 天前`;
  const date = new Date(ms);
  return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
}

// The whitespace the core trims from a name (the same set as its Unicode trim).
const isWhitespace = (c: number) =>
  (c >= 0x09 && c <= 0x0d) || c === 0x20 || c === 0x85 || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
  c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000;
const isControl = (c: number) => c < 0x20 || (c >= 0x7f && c <= 0x9f);

/**
 * The name check the core makes before a rename: trimmed, 1 to 200 characters (code points), no control
 * character left inside. Returns the trimmed name, or null when the core would refuse it.
 */
export function checkSessionName(name: string): string | null {
  const points = Array.from(name);
  let start = 0;
  let end = points.length;
  while (start < end && isWhitespace(points[start]!.codePointAt(0)!)) start += 1;
  while (end > start && isWhitespace(points[end - 1]!.codePointAt(0)!)) end -= 1;
  const kept = points.slice(start, end);
  if (kept.length === 0 || kept.length > SESSION_NAME_MAX) return null;
  if (kept.some((point) => isControl(point.codePointAt(0)!))) return null;
  return kept.join('');
}
