// Where the keyboard goes: the controls Tab stops at inside a box, Tab kept
// within a box that stands over the page (a dialog, an open calendar), and
// the first control a refusal marked, which takes the focus so the user
// lands where the correction is due.

// The controls Tab stops at, in their order; of a group of radio buttons only
// the chosen one (or the first, when none is chosen), as the browser does.
const stops = 'a[href], button, input, select, textarea, [tabindex]';
export function tabStops(box) {
  return [...box.querySelectorAll(stops)].filter((el) => {
    if (el.disabled || el.tabIndex < 0 || !el.getClientRects().length || el.closest('[inert]')) return false;
    if (el.type === 'hidden') return false;
    if (el.type !== 'radio' || el.checked || !el.name) return true;
    const group = [...box.querySelectorAll(`input[type=radio][name="${CSS.escape(el.name)}"]`)];
    return !group.some((r) => r.checked) && group[0] === el;
  });
}

// Whether a key event is Tab or Shift+Tab: the web view names Shift+Tab's
// key "Unidentified", its key's code is still Tab.
export const isTab = (e) => e.key === 'Tab' || e.code === 'Tab';

// Tab from the last stop goes to the first and Shift+Tab from the first to
// the last; a focus found outside the box is brought back into it.
export function keepFocusIn(box, e) {
  const all = tabStops(box);
  if (!all.length) {
    e.preventDefault();
    return;
  }
  const at = all.indexOf(document.activeElement);
  const outside = !box.contains(document.activeElement);
  if (e.shiftKey && (outside || at === 0)) {
    e.preventDefault();
    all[all.length - 1].focus();
  } else if (!e.shiftKey && (outside || at === all.length - 1)) {
    e.preventDefault();
    all[0].focus();
  }
}

// Gives the focus to the first control in `root` marked invalid (or the
// first control inside a marked group, such as a list of check boxes) and
// shows it; true when one took it.
export function focusFirstInvalid(root) {
  for (const marked of root?.querySelectorAll('[aria-invalid="true"]') ?? []) {
    const control = marked.matches(stops) ? marked : marked.querySelector(stops);
    if (!control || control.disabled || !control.getClientRects().length) continue;
    control.focus({ preventScroll: true });
    control.scrollIntoView({ block: 'center' });
    return true;
  }
  return false;
}
