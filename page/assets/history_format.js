// How the day's history shows its numbers and times, shared by the history dialog
// and the daily report so the two always agree.

// "2h 5m": whole hours, then whole minutes of what remains, both rounded down.
export function formatTotal(totalSeconds) {
  const seconds = Math.max(0, Math.floor(Number(totalSeconds) || 0));
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return `${hours}h ${minutes}m`;
}

// Seconds as whole minutes, rounded to the nearest (30 s gives 1).
export function roundedMinutes(seconds) {
  return Math.round((Number(seconds) || 0) / 60);
}

const LOCAL_TIME = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})$/;

// The moment of a local "%Y-%m-%d %H:%M:%S" text, or null when the text is not one.
export function parseLocalTime(text) {
  const m = LOCAL_TIME.exec(String(text ?? ''));
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
  if (hour > 23 || minute > 59 || second > 59) return null;
  const date = new Date(year, month - 1, day, hour, minute, second);
  // new Date rolls impossible dates over (month 13, February 30): refuse those.
  if (date.getFullYear() !== year || date.getMonth() !== month - 1 || date.getDate() !== day) {
    return null;
  }
  return date;
}

// Shown in place of a clock time when an entry carries no readable time.
export const UNKNOWN_CLOCK_TIME = '--:--';

const CLOCK_OPTIONS = { hour: '2-digit', minute: '2-digit' };
// One formatter per locale: building one costs far more than formatting, and a
// day's timeline formats over a thousand times.
const clockFormats = new Map();

function clockFormat(locale) {
  let format = clockFormats.get(locale);
  if (!format) {
    try {
      format = new Intl.DateTimeFormat(locale, CLOCK_OPTIONS);
    } catch {
      // A locale name the engine does not know (WebKit reports "C" under LANG=C).
      format = new Intl.DateTimeFormat('en-US', CLOCK_OPTIONS);
    }
    clockFormats.set(locale, format);
  }
  return format;
}

// The clock time of an entry: hours and minutes, two digits each, in the locale's
// time format ("09:05 AM" in English, "09:05" in most others).
export function clockTime(text, locale = undefined) {
  const date = parseLocalTime(text);
  if (date === null) return UNKNOWN_CLOCK_TIME;
  return clockFormat(locale).format(date);
}

// The dialog shows the whole description. Descriptions are bounded when captured
// (64 KiB of UTF-8, never more UTF-16 units than that); only a row stored before that
// bound existed can be longer, and is cut there: hundreds of thousands of characters
// would take seconds to lay out.
export const SHOWN_DESCRIPTION_LENGTH = 64 * 1024;

// The description as the dialog shows it: whole up to SHOWN_DESCRIPTION_LENGTH
// characters, else cut there (never inside a character) and ended with an ellipsis.
export function shownDescription(text) {
  const whole = String(text ?? '');
  if (whole.length <= SHOWN_DESCRIPTION_LENGTH) return whole;
  let end = SHOWN_DESCRIPTION_LENGTH;
  const last = whole.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;  // the first half of a pair
  return `${whole.slice(0, end)}…`;
}

// A breakdown list ordered by total time, largest first; equal totals keep their order.
export function sortBreakdown(list) {
  return list.sort((a, b) => (Number(b.total_seconds) || 0) - (Number(a.total_seconds) || 0));
}

// Whether an entry is tied to a task (a null or empty ticket is none).
export function hasTicket(entry) {
  return typeof entry?.ticket === 'string' && entry.ticket !== '';
}
