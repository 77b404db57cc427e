// The history dialog (today's history) and the daily report PDF.
import { $, el, spinner, textOf } from './dom.js';
import { errorText, invoke } from './bridge.js';
import { showToast } from './toast.js';
import { state } from './state.js';
import { clockTime, formatTotal, hasTicket, roundedMinutes, shownDescription, sortBreakdown } from './history_format.js';
import { buildDailyReport, reportFileName, reportUserName } from './daily_report.js';

// jsPDF's browser bundle travels with the page; it is loaded on the first export only,
// so the page starts without it.
const JSPDF_URL = '/assets/vendor/jspdf.umd.min.js';

// The last history the dialog loaded successfully: the source of the PDF.
let lastHistory = null;
// Only the answer of the latest load is shown.
let loadCount = 0;
let jsPdfLoading = null;

function list(value) {
  return Array.isArray(value) ? value : [];
}

export function setHistoryVisible(visible) {
  $('historyModal').hidden = !visible;
  if (visible) loadHistory();
}

export async function loadHistory() {
  const body = $('historyBody');
  const load = ++loadCount;
  body.replaceChildren(spinner(), ' Loading history...');
  try {
    const history = await invoke('get_today_history');
    if (load !== loadCount) return;
    lastHistory = history && typeof history === 'object' ? history : null;
    renderHistory(lastHistory ?? {});
  } catch (error) {
    if (load !== loadCount) return;
    body.replaceChildren(`Failed to load history: ${errorText(error)}`);
  }
}

function section(title, ...children) {
  return el('section', { className: 'history-section' }, el('h3', {}, title), ...children);
}

export function renderBreakdown(rows, kind) {
  if (!Array.isArray(rows) || rows.length === 0) return [];
  sortBreakdown(rows);
  const largest = Number(rows[0].total_seconds) || 0;
  return rows.map((row) => {
    const total = Number(row.total_seconds) || 0;
    const share = largest > 0 ? Math.min(100, Math.max(0, Math.round((total / largest) * 100))) : 0;
    const fill = el('div', { className: 'history-bar-fill' });
    fill.style.width = `${share}%`;
    return el(
      'div',
      { className: 'history-row' },
      el(
        'div',
        { className: 'history-row-head' },
        el('span', { className: 'history-row-name' }, textOf(kind === 'ticket' ? row.ticket : row.category)),
        el('span', { className: 'history-row-minutes' }, `${roundedMinutes(total)} min`),
      ),
      el('div', { className: 'history-bar' }, fill),
    );
  });
}

function timelineItem(entry) {
  const item = el(
    'div',
    { className: 'timeline-item' },
    el(
      'div',
      { className: 'timeline-head' },
      el('span', { className: 'timeline-time' }, clockTime(entry.time)),
      el('span', { className: 'timeline-duration' }, `${roundedMinutes(entry.duration_seconds)}m`),
    ),
    el(
      'div',
      { className: 'timeline-meta' },
      el('span', { className: 'timeline-category' }, textOf(entry.category)),
      hasTicket(entry) ? el('span', { className: 'ticket timeline-ticket' }, entry.ticket) : null,
    ),
    el('div', { className: 'timeline-desc' }, shownDescription(textOf(entry.description))),
  );
  // Items out of view are laid out only when scrolled to: the dialog opens at the
  // top, and a full day's timeline is far taller than the window.
  item.style.contentVisibility = 'auto';
  item.style.containIntrinsicSize = 'auto 64px';
  return item;
}

export function renderHistory(history) {
  const body = $('historyBody');
  const entries = list(history.entries);
  if (entries.length === 0) {
    body.replaceChildren(el('div', { className: 'history-empty' }, 'No activity recorded today'));
    return;
  }
  const parts = [
    el(
      'div',
      { className: 'history-summary' },
      el('div', { className: 'history-summary-label' }, 'Total Time Today'),
      el('div', { className: 'history-total' }, formatTotal(history.total_seconds)),
      el('div', { className: 'history-date' }, textOf(history.date)),
    ),
    section('Activity Breakdown', ...renderBreakdown(history.category_breakdown, 'category')),
  ];
  if (list(history.ticket_breakdown).length > 0) {
    parts.push(section('Ticket Breakdown', ...renderBreakdown(history.ticket_breakdown, 'ticket')));
  }
  // A full day is over a thousand items: built off the document in one fragment, so
  // the dialog is laid out once.
  const timeline = document.createDocumentFragment();
  for (const entry of entries) timeline.append(timelineItem(entry));
  parts.push(section('Timeline', timeline));
  body.replaceChildren(...parts);
}

function loadJsPdf() {
  if (window.jspdf && window.jspdf.jsPDF) return Promise.resolve(window.jspdf.jsPDF);
  if (!jsPdfLoading) {
    jsPdfLoading = new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = JSPDF_URL;
      script.onload = () => {
        if (window.jspdf && window.jspdf.jsPDF) resolve(window.jspdf.jsPDF);
        else reject(new Error('the PDF writer did not load'));
      };
      script.onerror = () => reject(new Error('the PDF writer could not be loaded'));
      document.head.append(script);
    }).catch((error) => {
      jsPdfLoading = null;
      throw error;
    });
  }
  return jsPdfLoading;
}

export async function exportDailyReport() {
  if (!lastHistory) return;
  const history = lastHistory;
  try {
    const JsPDF = await loadJsPdf();
    const doc = buildDailyReport(JsPDF, history, reportUserName(state.currentUser));
    doc.save(reportFileName(history.date));
    showToast('PDF Exported successfully');
  } catch (error) {
    console.error('[UI] PDF export failed:', error);
    showToast(`PDF export failed: ${errorText(error)}`, 'error');
  }
}

export function registerHistory() {
  $('historyBtn').addEventListener('click', () => setHistoryVisible(true));
  $('closeHistoryBtn').addEventListener('click', () => setHistoryVisible(false));
  $('historyModal').addEventListener('click', (event) => {
    if (event.target === event.currentTarget) setHistoryVisible(false);
  });
  $('exportPdfBtn').addEventListener('click', exportDailyReport);
}
