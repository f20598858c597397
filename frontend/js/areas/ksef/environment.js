// The KSeF environment the program works on, what a switch means (each
// environment has a database of its own, with its own companies and
// invoices) and the switch itself, asked about first; production plainly so.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { navigate } from '../../lib/router.js';
import { refreshSession, environmentNames, environmentIn, environmentOf } from '../../lib/session.js';
import { confirm } from '../../ui/dialog.js';
import { Choices } from '../../ui/choices.js';
import { Failure } from '../../ui/failure.js';
import { notify } from '../../ui/notices.js';

export const environments = [
  ['test', 'Testowe', 'Do nauki i prób. Faktury nie mają skutków podatkowych.'],
  ['demo', 'Przedprodukcyjne (demo)', 'Do sprawdzenia programu na danych firmy przed startem. Faktury nie mają skutków podatkowych.'],
  ['production', 'Produkcyjne', 'Faktury trafiają do urzędu skarbowego i do nabywców i mają skutki podatkowe.'],
];

const name = (environment) => environmentNames[environment] ?? environment;
const nameIn = (environment) => environmentIn[environment] ?? environment;
const nameOf = (environment) => environmentOf[environment] ?? environment;

export function EnvironmentSection({ session }) {
  const current = session.environment;
  const [chosen, setChosen] = useState(current);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const production = chosen === 'production';
  const switchTo = async () => {
    const yes = await confirm({
      title: production ? 'Przełączyć na środowisko produkcyjne?' : `Przełączyć na środowisko ${name(chosen)}?`,
      text: `${production ? 'Faktury wysłane w środowisku produkcyjnym trafiają do urzędu skarbowego i do nabywców i mają skutki podatkowe. ' : ''}`
        + `Każde środowisko ma osobną bazę danych: po przełączeniu zobaczysz firmy, kontrahentów i faktury środowiska ${nameOf(chosen)}. `
        + `Dane środowiska ${nameOf(current)} zostają w jego bazie i wrócą, gdy przełączysz z powrotem.`,
      confirmLabel: 'Przełącz', danger: production });
    if (!yes) {
      setChosen(current);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await invoke('switch_environment', { environment: chosen });
      const after = await refreshSession();
      notify(`Przełączono na środowisko ${name(chosen)}.${after.company ? '' : ' Nie ma w nim jeszcze żadnej firmy.'}`);
      await navigate('ksef', { force: true });
    } catch (failure) {
      setError(failure);
      setBusy(false);
    }
  };
  return html`<section class="panel" id="ksef-environment" aria-labelledby="ksef-environment-title">
    <h2 id="ksef-environment-title">Środowisko KSeF</h2>
    <p>Program pracuje teraz w środowisku <b id="environment-now">${nameIn(current)}</b>.</p>
    <p class="quiet">Każde środowisko ma osobną bazę danych z własnymi firmami, kontrahentami i fakturami.
      Dane jednego środowiska nie są widoczne w drugim i wracają, gdy przełączysz z powrotem.</p>
    <${Choices} name="environment" label="Środowisko KSeF" value=${chosen} onValue=${setChosen} options=${environments}
      disabled=${busy} />
    <${Failure} error=${error} id="environment-error" service="KSeF" />
    ${chosen !== current ? html`<div class="actions">
      <button type="button" id="environment-switch" class=${production ? 'primary danger' : 'primary'} disabled=${busy}
        onClick=${switchTo}>${busy ? 'Przełączanie…' : `Przełącz na środowisko ${name(chosen)}…`}</button>
    </div>` : null}
  </section>`;
}
