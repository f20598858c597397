// The active company's e-mail: the outgoing server with its sign-in, the
// sender, whether invoices may be e-mailed (also by themselves once KSeF
// accepts them), a test of the saved connection, and the message in each
// of the contractors' languages. The password is masked and never shown
// again once saved.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { Field, TextInput, NumberInput, Select, Checkbox } from '../../ui/fields.js';
import { useForm, useRecordSave, FormActions } from '../../ui/form.js';
import { notify, dismissNotices } from '../../ui/notices.js';
import { useLoad } from '../../lib/load.js';
import { Failure } from '../../ui/failure.js';
import { parseDecimal } from '../../lib/format.js';
import { emailLanguages, smtpEncryptions } from '../../lib/vocabulary.js';

const languages = emailLanguages.map(([code]) => code);
const templateKeys = languages.flatMap((l) => [`template_subject_${l}`, `template_body_${l}`]);
const defaultPorts = { starttls: '587', tls: '465', none: '25' };

function fromConfig(c) {
  const v = { host: c?.host ?? '', port: String(c?.port ?? 587), encryption: c?.encryption ?? 'starttls', username: c?.username ?? '',
    password: '', sender_email: c?.sender_email ?? '', sender_name: c?.sender_name ?? '', enabled: Boolean(c?.enabled),
    auto_send_after_ksef: Boolean(c?.auto_send_after_ksef) };
  for (const key of templateKeys) v[key] = c?.[key] ?? '';
  return v;
}

function check(v, hasPassword) {
  const fields = {};
  const port = parseDecimal(v.port);
  if (!(Number.isInteger(port) && port >= 1 && port <= 65535)) fields.port = 'Port od 1 do 65535.';
  if (v.enabled) {
    if (!v.host.trim()) fields.host = 'Podaj adres serwera poczty.';
    if (!v.sender_email.includes('@')) fields.sender_email = 'Adres nadawcy musi zawierać „@”.';
    // The program always signs in to the server: a password goes with a user name.
    if (!v.username.trim()) fields.username = 'Podaj użytkownika skrzynki.';
    if (!v.password && !hasPassword) fields.password = 'Podaj hasło do skrzynki.';
  }
  return fields;
}

const signInHint = 'Program loguje się do serwera poczty: podaj użytkownika i hasło skrzynki.';

const placeholders = '{FIRMA} nazwa firmy, {NUMER} numer faktury, {DATA} data wystawienia, {KWOTA} kwota do zapłaty, {RACHUNEK} numer rachunku';

function EmailForm({ config, reload }) {
  const initial = fromConfig(config);
  const form = useForm(initial);
  const { values: v, set, errors } = form;
  const { saving, submit } = useRecordSave(form);
  const [language, setLanguage] = useState('pl');
  const [test, setTest] = useState(null);
  const f = errors.fields;
  const hasPassword = Boolean(config?.has_password);
  const save = (event) => {
    event.preventDefault();
    const payload = { host: v.host.trim(), port: parseDecimal(v.port), encryption: v.encryption, username: v.username.trim(),
      sender_email: v.sender_email.trim(), sender_name: v.sender_name.trim(), enabled: v.enabled,
      auto_send_after_ksef: v.auto_send_after_ksef };
    if (v.password) payload.password = v.password;
    // Before the first save the back-end's own message texts stand in for the empty ones.
    if (config) for (const key of templateKeys) payload[key] = v[key];
    return submit({ fields: check(v, hasPassword) }, () => invoke('smtp_save_config', { payload }), async () => {
      notify('Zapisano ustawienia poczty.');
      // What went wrong with e-mail before is asked again with these settings.
      dismissNotices('smtp');
      form.load({ ...v, password: '' });
      await reload();
    });
  };
  const runTest = async () => {
    setTest({ busy: true, text: 'Łączenie z serwerem…' });
    try {
      await invoke('smtp_test_connection');
      setTest({ ok: true, text: 'Połączenie z serwerem poczty działa: zalogowano się poprawnie.' });
    } catch (error) {
      setTest({ ok: false, error });
    }
  };
  const setEncryption = (mode) => {
    set('encryption', mode);
    if (Object.values(defaultPorts).includes(v.port)) set('port', defaultPorts[mode]);
  };
  const text = (key, label, props = {}) => html`<${Field} id=${`smtp-${key}`} label=${label} error=${f[key]}
      required=${props.required} wide=${props.wide} hint=${props.hint}>
    <${TextInput} id=${`smtp-${key}`} type=${props.type ?? 'text'} value=${v[key]} onValue=${(t) => set(key, t)}
      placeholder=${props.placeholder ?? ''} /><//>`;
  return html`<form class="editor" id="email-form" onSubmit=${save} novalidate>
    ${errors.form ? html`<p class="error form-error" role="alert">${errors.form}</p>` : null}
    <fieldset><legend>Wysyłanie faktur e-mailem</legend>
      <div class="checks inline">
        <${Checkbox} id="smtp-enabled" label="Pozwól wysyłać faktury e-mailem" checked=${v.enabled} onValue=${(b) => set('enabled', b)} />
        <${Checkbox} id="smtp-auto_send_after_ksef" label="Wysyłaj fakturę nabywcy samodzielnie, gdy KSeF ją przyjmie"
          checked=${v.auto_send_after_ksef} onValue=${(b) => set('auto_send_after_ksef', b)} />
      </div>
    </fieldset>
    <fieldset><legend>Serwer poczty wychodzącej (SMTP)</legend><div class="form-grid">
      ${text('host', 'Serwer', { required: v.enabled, placeholder: 'np. smtp.twojadomena.pl' })}
      <${Field} id="smtp-encryption" label="Szyfrowanie" wide>
        <${Select} id="smtp-encryption" value=${v.encryption} onValue=${setEncryption} options=${smtpEncryptions} /><//>
      <${Field} id="smtp-port" label="Port" required error=${f.port}>
        <${NumberInput} id="smtp-port" fraction=${null} value=${v.port} onValue=${(t) => set('port', t)} /><//>
      ${text('username', 'Użytkownik', { required: v.enabled, hint: signInHint })}
      <${Field} id="smtp-password" label="Hasło" required=${v.enabled && !hasPassword} error=${f.password}
        hint=${hasPassword ? 'Hasło jest zapisane. Wpisz nowe tylko, jeśli chcesz je zmienić.' : null}>
        <input id="smtp-password" name="smtp-password" type="password" autocomplete="new-password" value=${v.password}
          placeholder=${hasPassword ? '••••••••' : ''} onInput=${(e) => set('password', e.currentTarget.value)} /><//>
      ${text('sender_email', 'Adres nadawcy', { required: v.enabled, type: 'email', placeholder: 'faktury@twojadomena.pl' })}
      ${text('sender_name', 'Nazwa nadawcy')}
    </div>
    <div class="actions">
      <button type="button" id="smtp-test" disabled=${!config || form.dirty || test?.busy} onClick=${runTest}
        aria-describedby="smtp-test-note">Sprawdź połączenie</button>
      ${!config || form.dirty ? html`<span class="quiet" id="smtp-test-note">${config
        ? 'Sprawdzenie używa zapisanych ustawień — najpierw je zapisz.'
        : 'Połączenie sprawdzisz po zapisaniu ustawień serwera.'}</span>` : null}
      ${test && !form.dirty ? (test.error ? html`<${Failure} error=${test.error} id="smtp-test-result" />`
        : html`<span id="smtp-test-result" class=${test.ok ? 'ok-text' : 'quiet'} role="status">${test.text}</span>`) : null}
    </div></fieldset>
    <fieldset><legend>Wiadomość z fakturą</legend>
      ${config ? html`
        <p class="quiet">Język wiadomości i faktury PDF wynika z ustawień kontrahenta. W tekście możesz użyć: ${placeholders}.</p>
        <div class="segmented" role="radiogroup" aria-label="Język wiadomości">
          ${emailLanguages.map(([code, name]) => html`<label><input type="radio" name="email-language" value=${code}
            checked=${language === code} onChange=${() => setLanguage(code)} /> ${name}</label>`)}
        </div>
        ${text(`template_subject_${language}`, 'Temat', { wide: true })}
        <${Field} id=${`smtp-template_body_${language}`} label="Treść">
          <textarea id=${`smtp-template_body_${language}`} rows="8" value=${v[`template_body_${language}`]}
            onInput=${(e) => set(`template_body_${language}`, e.currentTarget.value)}></textarea><//>`
      : html`<p class="quiet">Po pierwszym zapisaniu ustawień serwera pojawią się tu gotowe treści wiadomości po polsku, angielsku i niemiecku do dopasowania.</p>`}
    </fieldset>
    <${FormActions} id="email-save" saving=${saving} dirty=${form.dirty} onReset=${() => form.load(initial)} />
  </form>`;
}

export function EmailSettings() {
  const { data, error, reload } = useLoad(async () => ({ config: await invoke('smtp_get_config') }));
  if (error) return html`<p class="error">${error}</p>`;
  if (!data) return html`<p class="quiet">Wczytywanie…</p>`;
  return html`<${EmailForm} key=${JSON.stringify(data.config)} config=${data.config} reload=${reload} />`;
}
