// Times of the account service as a person reads them, in this computer's time zone.

const stamp = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?$/;

/**
 * "12月17日 18:02" for a time of this year, "2025年12月17日 18:02" for another. A time with its offset is
 * shown in local time; one without is shown as written; anything else is shown unchanged.
 */
export function ledgerTime(text: string | null | undefined, now: Date = new Date()): string {
  if (!text) return '';
  const match = stamp.exec(text.trim());
  if (!match) return text;
  const [, y, mo, d, h, mi, s, zone] = match;
  let fields: { year: number; month: number; day: number; hour: number; minute: number };
  if (zone) {
    const when = new Date(`${y}-${mo}-${d}T${h}:${mi}:${s ?? '00'}${zone.length === 5 ? `${zone.slice(0, 3)}:${zone.slice(3)}` : zone}`);
    if (Number.isNaN(when.getTime())) return text;
    fields = { year: when.getFullYear(), month: when.getMonth() + 1, day: when.getDate(), hour: when.getHours(), minute: when.getMinutes() };
  } else {
    fields = { year: Number(y), month: Number(mo), day: Number(d), hour: Number(h), minute: Number(mi) };
  }
  return dateTimeText(fields, now.getFullYear());
}

export interface LocalTimeFields {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  /** Shown only when given. */
  second?: number;
}

const twoDigits = (n: number) => String(n).padStart(2, '0');

/** "18:02", or "18:02:41" with the seconds. */
export function clockText(fields: LocalTimeFields): string {
  return `${twoDigits(fields.hour)}:${twoDigits(fields.minute)}${fields.second === undefined ? '' : `:${twoDigits(fields.second)}`}`;
}

/** "12月17日 18:02", with the year in front ("2025年12月17日 18:02") when it is not `currentYear`. */
export function dateTimeText(fields: LocalTimeFields, currentYear: number): string {
  return `${fields.year === currentYear ? '' : `${fields.year}年`}${fields.month}月${fields.day}日 ${clockText(fields)}`;
}
