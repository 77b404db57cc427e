// The daily report: today's history written as an A4 PDF with jsPDF. Pure: it gets
// the jsPDF constructor, the history and the user name, and gives back the document,
// so it runs the same in the page and in Node.
import { clockTime, formatTotal, hasTicket, roundedMinutes, sortBreakdown } from './history_format.js';
import { firstChars, toWinAnsi } from './winansi.js';

const LEFT = 20;
const TIMELINE_TEXT_X = 50;
const TOP = 20;
// A row starts a new page once the running height has passed these.
const ROW_LIMIT = 270;
const TIMELINE_HEADING_LIMIT = 260;
const TIMELINE_ROW_LIMIT = 280;
const DESCRIPTION_CHARS = 80;

export function reportFileName(date) {
  return `Quillmark_Report_${date}.pdf`;
}

// The user name the report shows: the display name, or "Developer" without one.
export function reportUserName(user) {
  const name = user && typeof user.display_name === 'string' ? user.display_name : '';
  return name !== '' ? name : 'Developer';
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

export function buildDailyReport(JsPDF, history, userName, { locale } = {}) {
  const doc = new JsPDF({ orientation: 'portrait', unit: 'mm', format: 'a4' });
  doc.setFont('helvetica', 'normal');
  let y = TOP;
  const write = (text, x = LEFT) => doc.text(toWinAnsi(text), x, y);
  const breakAbove = (limit) => {
    if (y > limit) {
      doc.addPage();
      y = TOP;
    }
  };
  const style = (size, grey) => {
    doc.setFontSize(size);
    if (grey !== undefined) doc.setTextColor(grey);
  };

  style(20);
  write('Quillmark Daily Report');
  y += 10;

  style(12, 100);
  write(`Date: ${history.date} | User: ${userName}`);
  y += 15;

  style(14, 0);
  write(`Total Time: ${formatTotal(history.total_seconds)}`);
  y += 15;

  style(14, 0);
  write('Category Breakdown');
  y += 8;
  style(10, 50);
  for (const row of sortBreakdown(list(history.category_breakdown))) {
    breakAbove(ROW_LIMIT);
    write(`${row.category}: ${roundedMinutes(row.total_seconds)} min`);
    y += 6;
  }
  y += 10;

  const tickets = sortBreakdown(list(history.ticket_breakdown));
  if (tickets.length > 0) {
    breakAbove(ROW_LIMIT);
    style(14, 0);
    write('Ticket Breakdown');
    y += 8;
    style(10, 50);
    for (const row of tickets) {
      breakAbove(ROW_LIMIT);
      write(`${row.ticket}: ${roundedMinutes(row.total_seconds)} min`);
      y += 6;
    }
    y += 10;
  }

  breakAbove(TIMELINE_HEADING_LIMIT);
  style(14, 0);
  write('Detailed Timeline');
  y += 10;
  style(9);
  for (const entry of list(history.entries)) {
    breakAbove(TIMELINE_ROW_LIMIT);
    doc.setTextColor(100);
    write(`${clockTime(entry.time, locale)} (${roundedMinutes(entry.duration_seconds)}m)`);
    doc.setTextColor(0);
    const ticket = hasTicket(entry) ? `[${entry.ticket}] ` : '';
    const description = firstChars(entry.description, DESCRIPTION_CHARS);
    write(`${ticket}${entry.category} - ${description}`, TIMELINE_TEXT_X);
    y += 6;
  }
  return doc;
}
