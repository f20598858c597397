// The window's look: as the system has it, light or dark. Taken at once,
// kept for the next start.
import { html } from '../../lib/html.js';
import { Choices } from '../../ui/choices.js';
import { notifyError } from '../../ui/notices.js';
import { useTheme, chooseTheme, themeChoices } from '../../lib/theme.js';

export function AppearanceSettings() {
  const theme = useTheme();
  return html`<section class="panel" id="appearance" aria-labelledby="appearance-title">
    <h2 id="appearance-title">Motyw okna</h2>
    <${Choices} name="theme" label="Motyw okna" value=${theme.theme} options=${themeChoices}
      onValue=${(choice) => chooseTheme(choice).catch(notifyError)} />
    <p class="quiet">Motyw przełączysz też z menu Widok → Przełącz motyw (Ctrl+Shift+D).</p>
  </section>`;
}
