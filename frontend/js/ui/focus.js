// Where the keyboard goes after a refusal: the first control it marked
// takes the focus, so the user lands where the correction is due.

const stops = 'a[href], button, input, select, textarea, [tabindex]';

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
