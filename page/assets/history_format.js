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

// The clock time of an entry: hours and minutes, two digits each, in the locale's
// time format ("09:05 AM" in English, "09:05" in most others).
export function clockTime(text, locale = undefined) {
  const date = parseLocalTime(text);
  if (date === null) return UNKNOWN_CLOCK_TIME;
  try {
    return date.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  } catch {
    // A locale name the engine does not know (WebKit reports "C" under LANG=C).
    return date.toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit' });
  }
}

// A breakdown list ordered by total time, largest first; equal totals keep their order.
export function sortBreakdown(list) {
  return list.sort((a, b) => (Number(b.total_seconds) || 0) - (Number(a.total_seconds) || 0));
}

// Whether an entry is tied to a task (a null or empty ticket is none).
export function hasTicket(entry) {
  return typeof entry?.ticket === 'string' && entry.ticket !== '';
}
