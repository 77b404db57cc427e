// Toasts slide in and fade out moving only transform and opacity, with no shadow to
// paint again on every frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSettled } from './support/harness.js';

const toastStyle = (qm) =>
  qm.page.evaluate(() => {
    const toast = document.querySelector('#toastContainer .toast:last-child');
    const style = getComputedStyle(toast);
    const shadows = [toast, ...toast.querySelectorAll('*')].map((node) => getComputedStyle(node).boxShadow);
    return {
      leaving: toast.classList.contains('leaving'),
      animation: [style.animationName, style.animationDuration],
      transition: [style.transitionProperty, style.transitionDuration],
      willChange: style.willChange,
      borderLeft: style.borderLeftWidth,
      shadows: [...new Set(shadows)],
    };
  });

// The properties that a keyframes rule of the page's style sheet sets.
const keyframeProperties = (qm, name) =>
  qm.page.evaluate((wanted) => {
    const properties = new Set();
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (!(rule instanceof CSSKeyframesRule) || rule.name !== wanted) continue;
        for (const frame of rule.cssRules) {
          for (let i = 0; i < frame.style.length; i += 1) properties.add(frame.style[i]);
        }
      }
    }
    return [...properties].sort();
  }, name);

test('a toast slides in and fades out in 0.3 seconds through transform and opacity only, without a shadow', async () => {
  const qm = await openSettled();
  try {
    await qm.click('stopBtn');
    await qm.settle();
    assert.deepEqual(await qm.toasts(), [{ kind: 'success', text: 'Server Stopped' }]);
    const shown = await toastStyle(qm);
    assert.deepEqual(shown.animation, ['toast-in', '0.3s']);
    assert.equal(shown.transition[1], '0s');
    assert.equal(shown.willChange, 'transform, opacity');
    assert.equal(shown.borderLeft, '4px');
    assert.deepEqual(shown.shadows, ['none']);
    assert.deepEqual(await keyframeProperties(qm, 'toast-in'), ['opacity', 'transform']);

    await qm.advance(3000);
    const leaving = await toastStyle(qm);
    assert.equal(leaving.leaving, true);
    assert.deepEqual(leaving.transition, ['opacity', '0.3s']);
    assert.deepEqual(leaving.shadows, ['none']);
    await qm.advance(300);
    assert.deepEqual(await qm.toasts(), []);
  } finally {
    await qm.close();
  }
});
