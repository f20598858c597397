// Integrations of the KSeF environment: the address told of every invoice
// that arrives from KSeF (with a test call), the event log file that
// records them (its size, and emptying it after a question), and whether
// AI agents may write in the production environment.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { Field, TextInput, Checkbox } from '../../ui/fields.js';
import { useForm, useSectionSave, FormActions } from '../../ui/form.js';
import { confirm } from '../../ui/dialog.js';
import { notify, notifyError } from '../../ui/notices.js';
import { chooseSavePath } from '../../ui/files.js';
import { useLoad } from '../../lib/load.js';
import { readError } from '../../lib/errors.js';
import { formatNumber } from '../../lib/format.js';
import { useSession } from '../../lib/session.js';

function sizeText(bytes) {
  if (bytes === null || bytes === undefined) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${formatNumber(bytes / 1024, 1)} KB`;
  return `${formatNumber(bytes / 1024 / 1024, 1)} MB`;
}

async function readIntegrations() {
  const [url, log, size, mcp] = await Promise.all([invoke('get_webhook_url'), invoke('get_event_log_config'), invoke('get_event_log_size'),
    invoke('get_mcp_write_settings')]);
  return { initial: { webhook_url: url ?? '', event_log_path: log.path ?? '', event_log_enabled: log.enabled,
    production_writes: mcp.production_writes_enabled }, size };
}

function IntegrationsForm({ initial, size, reload }) {
  const production = useSession().environment === 'production';
  const form = useForm(initial);
  const { values: v, set, errors } = form;
  const f = errors.fields;
  const [test, setTest] = useState(null);
  const { saving, submit } = useSectionSave(form, initial, 'Zapisano ustawienia integracji.', reload, [
    { keys: ['webhook_url'], run: (x) => invoke('set_webhook_url', { url: x.webhook_url.trim() || null }) },
    { keys: ['event_log_path', 'event_log_enabled'], field: 'event_log_path',
      run: (x) => invoke('set_event_log_config', { path: x.event_log_path.trim() || null, enabled: x.event_log_enabled }) },
    { keys: ['production_writes'], run: (x) => invoke('set_mcp_production_writes', { enabled: x.production_writes }) },
  ]);
  const problems = {};
  if (v.webhook_url.trim() && !/^https?:\/\/\S+$/.test(v.webhook_url.trim())) problems.webhook_url = 'Adres zaczyna się od http:// lub https://.';
  if (v.event_log_enabled && !v.event_log_path.trim()) problems.event_log_path = 'Wybierz plik dziennika.';
  const testWebhook = async () => {
    if (!v.webhook_url.trim()) return setTest({ ok: false, text: 'Wpisz adres, na który wysłać próbę.' });
    setTest({ text: 'Wysyłanie próby…' });
    try {
      await invoke('test_webhook', { url: v.webhook_url.trim() });
      setTest({ ok: true, text: 'Adres przyjął próbne zdarzenie.' });
    } catch (error) {
      // The receiver's own answer is what its owner needs to see; the text names it already.
      const answered = error?.kind === 'HTTP' && typeof error.message === 'string';
      setTest({ ok: false, text: answered ? error.message : readError(error).text });
    }
  };
  const pickLog = async () => {
    const path = await chooseSavePath('zdarzenia-ksef.jsonl').catch(() => null);
    if (path) set('event_log_path', path);
  };
  const clearLog = async () => {
    if (!(await confirm({ title: 'Wyczyścić dziennik zdarzeń?', text: `Wszystkie wpisy z pliku ${initial.event_log_path} zostaną usunięte.`,
      confirmLabel: 'Wyczyść', danger: true }))) return;
    try {
      await invoke('clear_event_log');
      notify('Wyczyszczono dziennik zdarzeń.');
      await reload();
    } catch (error) {
      notifyError(error);
    }
  };
  const allowWrites = async (enabled) => {
    if (enabled && !(await confirm({ title: 'Pozwolić agentom AI na zapisy w produkcji?', text: 'Agent AI połączony z programem będzie mógł '
      + 'wystawiać i zmieniać dokumenty w środowisku produkcyjnym KSeF, po potwierdzeniu każdej operacji.', confirmLabel: 'Pozwól',
    danger: true }))) return;
    set('production_writes', enabled);
  };
  return html`<form class="editor" id="integrations-form" onSubmit=${(e) => submit(e, problems)} novalidate>
    ${errors.form ? html`<p class="error form-error" role="alert">${errors.form}</p>` : null}
    <p class="quiet">Te ustawienia dotyczą wszystkich firm w bieżącym środowisku KSeF.</p>
    <fieldset><legend>Powiadomienie o nowej fakturze z KSeF (webhook)</legend>
      <p class="quiet">Każda faktura otrzymana z KSeF zostanie wysłana pod ten adres jako zapytanie POST z danymi faktury.</p>
      <div class="form-grid">
        <${Field} id="webhook_url" label="Adres" wide error=${f.webhook_url || (form.dirty ? problems.webhook_url : '')}>
          <span class="with-button"><${TextInput} id="webhook_url" value=${v.webhook_url} placeholder="https://"
            onValue=${(t) => set('webhook_url', t)} />
          <button type="button" id="webhook-test" onClick=${testWebhook}>Wyślij próbę</button></span><//>
      </div>
      ${test ? html`<p id="webhook-test-result" class=${test.ok === false ? 'error' : test.ok ? 'ok-text' : 'quiet'} role="status">${test.text}</p>` : null}
    </fieldset>
    <fieldset><legend>Dziennik zdarzeń</legend>
      <p class="quiet">Plik, do którego każda faktura otrzymana z KSeF dopisuje jeden wiersz danych (JSON Lines).</p>
      <${Checkbox} id="event_log_enabled" label="Zapisuj dziennik zdarzeń" checked=${v.event_log_enabled}
        onValue=${(b) => set('event_log_enabled', b)} />
      <div class="form-grid">
        <${Field} id="event_log_path" label="Plik dziennika" wide error=${f.event_log_path || (form.dirty ? problems.event_log_path : '')}
          hint=${initial.event_log_path && size !== null ? `Rozmiar: ${sizeText(size)}` : null}>
          <span class="with-button"><${TextInput} id="event_log_path" value=${v.event_log_path} readonly className="path" />
            <button type="button" id="event-log-pick" onClick=${pickLog}>Wybierz plik…</button>
            ${v.event_log_path ? html`<button type="button" onClick=${() => set('event_log_path', '')}>Bez pliku</button>` : null}</span><//>
      </div>
      ${initial.event_log_path ? html`<div class="actions"><button type="button" id="event-log-clear" class="danger-text"
        onClick=${clearLog}>Wyczyść dziennik…</button></div>` : null}
    </fieldset>
    <fieldset><legend>Agenci AI</legend>
      ${production ? html`<${Checkbox} id="production_writes" label="Pozwól agentom AI (MCP) na zapisy w środowisku produkcyjnym"
        checked=${v.production_writes} onValue=${allowWrites} />`
      : html`<p class="quiet">W środowisku testowym i demo agenci AI mogą zapisywać dane zawsze. Zapisy w środowisku produkcyjnym
        włączysz tu po przełączeniu programu na produkcję.</p>`}
    </fieldset>
    <${FormActions} id="integrations-save" saving=${saving} dirty=${form.dirty} onReset=${() => form.load(initial)} />
  </form>`;
}

export function Integrations() {
  const { data, error, reload } = useLoad(readIntegrations);
  if (error) return html`<p class="error">${error}</p>`;
  if (!data) return html`<p class="quiet">Wczytywanie…</p>`;
  return html`<${IntegrationsForm} key=${JSON.stringify(data)} initial=${data.initial} size=${data.size} reload=${reload} />`;
}
