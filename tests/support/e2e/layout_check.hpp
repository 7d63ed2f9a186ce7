#pragma once
// What a script can tell about a picture of the page: controls that are cut off or have no height, drop-downs
// whose chosen text cannot be read, and controls that something else covers.
#include <string>

namespace e2e {

// A script for WebDriver::execute: returns a list of problem texts (empty when the page looks sound).
// Controls that are scrolled out of their scrolling box are reachable and not counted; while a modal dialog
// is open, only the dialog's controls are.
inline const std::string kLayoutCheckScript = R"JS(
const problems = [];
const W = innerWidth, H = innerHeight;
const modal = [...document.querySelectorAll('[role="dialog"][aria-modal="true"]')].pop() || null;
const scope = modal || document.body;
const controls = [...scope.querySelectorAll('button, input, select, textarea, a[href], [role="tab"], [role="slider"], [role="button"]')];
const name = el => (el.getAttribute('aria-label') || el.innerText || el.value || el.getAttribute('placeholder') || el.tagName).trim().slice(0, 40);
const visible = el => {
  const s = getComputedStyle(el);
  return s.display !== 'none' && s.visibility !== 'hidden' && !el.closest('.sr-only, [hidden]') && el.getClientRects().length > 0;
};
// The part of `r` inside every clipping ancestor: [x0, y0, x1, y1], and whether an ancestor scrolls.
const clipOf = el => {
  let box = [0, 0, W, H], scrolls = false;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p);
    if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
      const r = p.getBoundingClientRect();
      box = [Math.max(box[0], r.left), Math.max(box[1], r.top), Math.min(box[2], r.right), Math.min(box[3], r.bottom)];
      if (/(auto|scroll)/.test(s.overflowY) && p.scrollHeight > p.clientHeight + 1) scrolls = true;
    }
    if (s.position === 'fixed') break;
  }
  return {box, scrolls};
};
const lum = c => {
  const m = c.match(/rgba?\(([^)]+)\)/);
  if (!m) return null;
  const [r, g, b, a = 1] = m[1].split(',').map(Number);
  const f = v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return {l: 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b), a};
};
const backgroundOf = el => {
  for (let p = el; p; p = p.parentElement) {
    const c = lum(getComputedStyle(p).backgroundColor);
    if (c && c.a > 0.5) return c;
  }
  return lum('rgb(8, 6, 15)');
};
for (const el of controls) {
  if (!visible(el)) continue;
  const r = el.getBoundingClientRect();
  if (r.height < 1 || r.width < 1) { problems.push(`zero size: ${name(el)}`); continue; }
  const {box, scrolls} = clipOf(el);
  // Cut off sideways (nothing here scrolls sideways), or partly hidden by a box that cannot scroll.
  if (r.left < box[0] - 1 || r.right > box[2] + 1) problems.push(`cut off at the side: ${name(el)} ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(box[0])}..${Math.round(box[2])}`);
  const inView = r.top >= box[1] - 1 && r.bottom <= box[3] + 1;
  const outOfView = r.bottom <= box[1] || r.top >= box[3];
  if (!inView && !outOfView && !scrolls) problems.push(`cut off: ${name(el)}`);
  if (el.tagName === 'SELECT') {
    const s = getComputedStyle(el);
    const text = el.selectedOptions[0] ? el.selectedOptions[0].text.trim() : '';
    if (!text) problems.push(`drop-down without a chosen text: ${name(el)}`);
    if (s.appearance !== 'none' && s.webkitAppearance !== 'none') problems.push(`drop-down drawn by the engine: ${name(el)}`);
    const fg = lum(s.color), bg = backgroundOf(el);
    if (fg && bg) {
      const ratio = (Math.max(fg.l, bg.l) + 0.05) / (Math.min(fg.l, bg.l) + 0.05);
      if (ratio < 4.5) problems.push(`drop-down text unreadable (contrast ${ratio.toFixed(1)}): ${name(el)}`);
    }
  }
  // Something else on top: the middle of a control in view must hit the control itself.
  if (inView && r.top >= 0 && r.bottom <= H && r.left >= 0 && r.right <= W && !el.disabled) {
    const x = Math.min(r.right - 1, Math.max(r.left + 1, r.left + r.width / 2));
    const y = Math.min(r.bottom - 1, Math.max(r.top + 1, r.top + r.height / 2));
    const hit = document.elementFromPoint(x, y);
    const label = el.closest('label');
    if (hit && !el.contains(hit) && !hit.contains(el) && !(label && label.contains(hit)) && !(el.id && hit.closest(`label[for="${el.id}"]`)))
      problems.push(`covered: ${name(el)} under ${hit.tagName.toLowerCase()}.${String(hit.className).split(' ').slice(0, 3).join('.')}`);
  }
}
return problems;
)JS";

}  // namespace e2e
