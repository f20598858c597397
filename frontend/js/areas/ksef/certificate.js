// Uploading a KSeF certificate with its private key: both files chosen with
// the program's file chooser, the key's password typed into a masked field.
// Finalising an invoice asks for the offline certificate through this
// dialog; the KSeF page offers it for either type.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { openDialog } from '../../ui/dialog.js';
import { Field, Select, uniqueId } from '../../ui/fields.js';
import { chooseFile, readTextFile, fileName } from '../../ui/files.js';
import { placeError, errorText } from '../../lib/errors.js';

export const certificateTypes = [['offline', 'Certyfikat offline (typ 2)'], ['authentication', 'Certyfikat uwierzytelniający (typ 1)']];

// The upload's inputs as the form names them.
const uploadFields = { certificatePem: 'certificate', privateKeyPem: 'key', 'privateKeyPem.encryption': 'key',
  keyPassword: 'password' };

function CertificateForm({ close, reason, type: initialType }) {
  const [type, setType] = useState(initialType);
  const [certificate, setCertificate] = useState(null);
  const [key, setKey] = useState(null);
  const [password, setPassword] = useState('');
  const [errors, setErrors] = useState({ fields: {}, form: '' });
  const [busy, setBusy] = useState(false);
  // The key file is refused for the way it is encrypted: the form says how to save it again.
  const [cipherRefused, setCipherRefused] = useState(false);
  const ids = useState(() => ({ type: uniqueId('cert-type'), certificate: uniqueId('cert-file'), key: uniqueId('cert-key'),
    password: uniqueId('cert-password') }))[0];
  const pick = async (set, field) => {
    try {
      const path = await chooseFile();
      if (!path) return;
      set({ path, text: await readTextFile(path) });
      setErrors((e) => ({ ...e, fields: { ...e.fields, [field]: '' } }));
    } catch (error) {
      setErrors({ fields: { [field]: errorText(error) }, form: '' });
    }
  };
  const upload = async (event) => {
    event.preventDefault();
    const missing = {};
    if (!certificate) missing.certificate = 'Wybierz plik certyfikatu.';
    if (!key) missing.key = 'Wybierz plik klucza prywatnego.';
    if (!password) missing.password = 'Wpisz hasło do klucza.';
    if (Object.keys(missing).length) {
      setErrors({ fields: missing, form: '' });
      return;
    }
    setBusy(true);
    try {
      const status = await invoke('ksef_upload_certificate', { certificatePem: certificate.text, privateKeyPem: key.text,
        keyPassword: password, certificateType: type });
      close(status);
    } catch (error) {
      setErrors(placeError(error, ['certificate', 'key', 'password'], uploadFields));
      setCipherRefused(error?.field === 'privateKeyPem.encryption');
      setBusy(false);
    }
  };
  return html`<form class="certificate-form" id="certificate-form" onSubmit=${upload}>
    <h2>Certyfikat KSeF</h2>
    ${reason ? html`<p class="notice-line">${reason}</p>` : null}
    <p class="quiet">Wskaż plik certyfikatu (.crt lub .pem) i plik zaszyfrowanego klucza prywatnego, które otrzymałeś z KSeF.</p>
    <${Field} id=${ids.type} label="Rodzaj certyfikatu">
      <${Select} id=${ids.type} value=${type} onValue=${setType} options=${certificateTypes} />
    <//>
    <${Field} id=${ids.certificate} label="Plik certyfikatu" required error=${errors.fields.certificate}>
      <span class="file-pick"><button type="button" id=${ids.certificate} data-pick="certificate"
        onClick=${() => pick(setCertificate, 'certificate')}>Wybierz plik…</button>
        <span class="file-name">${certificate ? fileName(certificate.path) : 'nie wybrano'}</span></span>
    <//>
    <${Field} id=${ids.key} label="Plik klucza prywatnego" required error=${errors.fields.key}>
      <span class="file-pick"><button type="button" id=${ids.key} data-pick="key"
        onClick=${() => pick(setKey, 'key')}>Wybierz plik…</button>
        <span class="file-name">${key ? fileName(key.path) : 'nie wybrano'}</span></span>
    <//>
    ${cipherRefused && errors.fields.key ? html`<div class="notice-line" id="key-cipher-help">
      <p>Ten plik klucza jest zaszyfrowany w sposób, którego program nie odczyta. Zapisz klucz ponownie, zaszyfrowany
        algorytmem AES-256-CBC, i wskaż nowy plik. Zrobisz to w terminalu poleceniem (zapyta o obecne hasło i o nowe):</p>
      <p><code class="path">openssl pkcs8 -topk8 -v2 aes-256-cbc -in ${key ? fileName(key.path) : 'klucz.key'} -out klucz-aes256.key</code></p>
    </div>` : null}
    <${Field} id=${ids.password} label="Hasło do klucza" required error=${errors.fields.password}>
      <input id=${ids.password} name="password" type="password" autocomplete="off" value=${password}
        onInput=${(e) => setPassword(e.currentTarget.value)} />
    <//>
    ${errors.form ? html`<p class="error form-error" role="alert">${errors.form}</p>` : null}
    <div class="actions">
      <button type="submit" class="primary" disabled=${busy}>${busy ? 'Wgrywanie…' : 'Wgraj certyfikat'}</button>
      <button type="button" onClick=${() => close(null)}>Anuluj</button>
    </div>
  </form>`;
}

// Resolves with the certificate's new status, or null when the user gave up.
export function uploadCertificate({ reason, type = 'offline' } = {}) {
  return openDialog((close) => html`<${CertificateForm} close=${close} reason=${reason} type=${type} />`)
    .then((status) => status ?? null);
}
