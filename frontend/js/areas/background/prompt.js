// The question whether the program may work on after its window closes,
// asked once a company can reach KSeF (and once more after "Nie teraz"),
// only while background work ends with the window. It stands in the page
// beside what the user just did, not over it: it takes no click meant for
// something else.
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { notify, notifyError } from '../../ui/notices.js';

const answers = [
  ['until_logout', 'Tak, do wylogowania z systemu', 'Po zamknięciu okna Tolvka dalej pobiera faktury i wysyła kolejkę.'],
  ['always', 'Tak, zawsze', 'Tolvka pracuje w tle także po ponownym zalogowaniu, bez otwierania okna.'],
];

// Shown when `asked` changes (a sign-in) and the program still wants the answer.
export function BackgroundPrompt({ asked }) {
  const [status, setStatus] = useState(null);
  useEffect(() => {
    if (!asked) return;
    invoke('background_prompt_status').then(setStatus, () => setStatus(null));
  }, [asked]);
  if (!status?.show) return null;
  const answer = async (mode) => {
    setStatus(null);
    try {
      await invoke('record_background_prompt', { outcome: mode ? 'answered' : 'dismissed' });
      if (!mode) return;
      await invoke('set_background_mode', { mode });
      notify(mode === 'always' ? 'Tolvka będzie pracować w tle zawsze, także po zalogowaniu.'
        : 'Tolvka będzie pracować w tle do wylogowania z systemu.');
    } catch (error) {
      notifyError(error);
    }
  };
  return html`<section class="background-prompt notice-card" id="background-prompt" aria-labelledby="background-prompt-title">
    <h3 id="background-prompt-title">Pracować w tle?</h3>
    <p>Tolvka może pobierać nowe faktury z KSeF i wysyłać faktury z kolejki także wtedy, gdy zamkniesz okno programu.
      ${status.repeat ? ' Pytamy drugi i ostatni raz.' : ''}</p>
    <div class="prompt-answers">${answers.map(([mode, title, text]) => html`<button type="button" data-mode=${mode}
      onClick=${() => answer(mode)}><b>${title}</b><span class="sub">${text}</span></button>`)}</div>
    <p class="quiet">Zmienisz to w każdej chwili na stronie Praca w tle.</p>
    <div class="actions"><button type="button" data-mode="later" onClick=${() => answer(null)}>Nie teraz</button></div>
  </section>`;
}
