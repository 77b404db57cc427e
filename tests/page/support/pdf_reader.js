// Reads a daily report back: the texts poppler finds in it, its page count and size,
// and every text the writer placed (page, position in millimetres, size, grey level).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const PT_PER_MM = 72 / 25.4;
const A4_HEIGHT_MM = 297;

export function savePdf(doc) {
  const dir = mkdtempSync(path.join(tmpdir(), 'qm-report-'));
  const file = path.join(dir, 'report.pdf');
  writeFileSync(file, Buffer.from(doc.output('arraybuffer')));
  return { file, bytes: Buffer.from(doc.output('arraybuffer')), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// poppler's text of each page, lines without the blank ones.
export function pdfLines(file, page) {
  const args = ['-layout'];
  if (page !== undefined) args.push('-f', String(page), '-l', String(page));
  const text = execFileSync('pdftotext', [...args, file, '-'], { encoding: 'utf8' });
  return text.split('\n').map((l) => l.replace(/\s+$/, '')).filter((l) => l.trim() !== '');
}

export function pdfInfo(file) {
  const text = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
  const field = (name) => (new RegExp(`^${name}:\\s*(.*)$`, 'm').exec(text) || [])[1];
  return { pages: Number(field('Pages')), pageSize: field('Page size') };
}

// WinAnsi's bytes 0x80-0x9F (the rest of its printable range is Latin-1); unused
// bytes are left as they are.
const WINANSI_HIGH = '€\x81‚ƒ„…†‡ˆ‰Š‹Œ\x8dŽ\x8f\x90‘’“”•–—˜™š›œ\x9džŸ';

// A string operand as the reader sees it: escapes undone, bytes read as WinAnsi.
function decodeString(text) {
  return text
    .replace(/\\([\\()])/g, '$1')
    .replace(/[\x80-\x9f]/g, (c) => WINANSI_HIGH[c.charCodeAt(0) - 0x80]);
}

// The placed texts of an uncompressed jsPDF document, page by page.
export function placedTexts(bytes) {
  const raw = bytes.toString('latin1');
  const streams = [...raw.matchAll(/stream\r?\n([\s\S]*?)endstream/g)].map((m) => m[1]);
  const placed = [];
  streams.forEach((stream, index) => {
    const re = /\/F\d+ ([\d.]+) Tf\n(?:[\d.]+ TL\n)?([\d.]+) g\n([\d.-]+) ([\d.-]+) Td\n\(((?:\\.|[^\\)])*)\) Tj/g;
    for (const m of stream.matchAll(re)) {
      placed.push({
        page: index + 1,
        size: Number(m[1]),
        grey: Math.round(Number(m[2]) * 255),
        x: Math.round((Number(m[3]) / PT_PER_MM) * 100) / 100,
        y: Math.round((A4_HEIGHT_MM - Number(m[4]) / PT_PER_MM) * 100) / 100,
        text: decodeString(m[5]),
      });
    }
  });
  return placed;
}
