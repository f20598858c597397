// The question whether the program may work on after its window closes,
// asked once a company can reach KSeF (and once more after "Nie teraz"),
// only while background work ends with the window.
import { html } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { openDialog } from '../../ui/dialog.js';
import { notify, notifyError } from '../../ui/notices.js';

const answers = [
  ['until_logout', 'Tak, do wylogowania z systemu', 'Po zamknięciu okna Tolvka dalej pobiera faktury i wysyła kolejkę.'],
  ['always', 'Tak, zawsze', 'Tolvka pracuje w tle także po ponownym zalogowaniu, bez otwierania okna.'],
];

export async function offerBackgroundWork() {
  const status = await invoke('background_prompt_status').catch(() => null);
  if (!status?.show) return;
  const answer = await openDialog((close) => html`<div class="background-prompt" id="background-prompt">
    <h2>Pracować w tle?</h2>
    <p>Tolvka może pobierać nowe faktury z KSeF i wysyłać faktury z kolejki także wtedy, gdy zamkniesz okno programu.
      ${status.repeat ? 'Pytamy drugi i ostatni raz.' : ''}</p>
    <div class="prompt-answers">${answers.map(([mode, title, text]) => html`<button type="button" data-mode=${mode}
      onClick=${() => close(mode)}><b>${title}</b><span class="sub">${text}</span></button>`)}</div>
    <p class="quiet">Zmienisz to w każdej chwili na stronie Praca w tle.</p>
    <div class="actions"><button type="button" data-mode="later" onClick=${() => close(null)}>Nie teraz</button></div>
  </div>`);
  try {
    await invoke('record_background_prompt', { outcome: answer ? 'answered' : 'dismissed' });
    if (!answer) return;
    await invoke('set_background_mode', { mode: answer });
    notify(answer === 'always' ? 'Tolvka będzie pracować w tle zawsze, także po zalogowaniu.'
      : 'Tolvka będzie pracować w tle do wylogowania z systemu.');
  } catch (error) {
    notifyError(error);
  }
}
