// The history dialog of a full day of monitoring in Chromium against the fake bridge:
// 1,440 entries, each a description of 3,000 characters in the template's seven lines
// (an answer near the model's 800 tokens), ten of them rows of 100,000 characters
// stored before descriptions were bounded. Time from the click on the history button
// until the timeline is in the page and painted (two animation frames later). Real
// timers; median of several openings. Ends once it has measured.
//   node bench/history_dialog.mjs [runs]      goal: within 300 ms
import { closeBrowser, openSettled } from '../tests/page/support/harness.js';

const runs = Number(process.argv[2] || 7);
const DATE = '2026-12-17';
const CATEGORIES = ['Coding', 'Debugging', 'Meeting', 'Research', 'Testing'];
const LONG = 'Scrolled through a generated log. '.repeat(3000).slice(0, 100_000);
const LINES = ['APP', 'WINDOW TITLE', 'VISIBLE CONTENT', 'FILES OR URLS', 'CURRENT ACTION', 'PROGRESS', 'NEXT STEP'];

// A description of exactly 3,000 characters, seven lines, naming its minute.
function answer(minute) {
  const phrase = `edited src/store.cpp and ran the unit tests at minute ${minute}; `;
  return LINES.map((name) => `${name}: ${phrase.repeat(10)}`.slice(0, 428)).join('\n').slice(0, 3000);
}

function fullDay() {
  const entries = [];
  for (let i = 1439; i >= 0; i -= 1) {
    const hh = String(Math.floor(i / 60)).padStart(2, '0');
    const mm = String(i % 60).padStart(2, '0');
    entries.push({
      time: `${DATE} ${hh}:${mm}:00`,
      description: i % 144 === 7 ? LONG : answer(i),
      category: CATEGORIES[i % 5],
      ticket: i % 3 ? 'QM-12' : null,
      duration_seconds: 30,
    });
  }
  return {
    entries,
    total_seconds: 1440 * 30,
    category_breakdown: CATEGORIES.map((category) => ({ category, total_seconds: 288 * 30, count: 288 })),
    ticket_breakdown: [{ ticket: 'QM-12', total_seconds: 960 * 30, count: 960 }],
    date: DATE,
  };
}

const qm = await openSettled({ answers: { get_today_history: fullDay() }, clock: false });
try {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const ms = await qm.page.evaluate(
      () =>
        new Promise((resolve) => {
          const body = document.getElementById('historyBody');
          const start = performance.now();
          document.getElementById('historyBtn').click();
          const check = () => {
            if (body.querySelectorAll('.timeline-item').length === 1440) {
              requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
            } else {
              setTimeout(check, 0);
            }
          };
          check();
        }),
    );
    times.push(ms);
    await qm.page.evaluate(() => document.getElementById('closeHistoryBtn').click());
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`history dialog, 1,440 entries (3,000 characters each, 10 of 100,000): open and painted in ${median.toFixed(1)} ms (median of ${runs}; ${times.map((t) => t.toFixed(0)).join(', ')})`);
  console.log(`goal within 300 ms: ${median <= 300 ? 'met' : 'missed'}`);
  process.exitCode = median <= 300 ? 0 : 1;
} finally {
  await qm.close();
  await closeBrowser();
}
