// The payment QR code of a received invoice still to be paid in złoty: a
// banking application that scans it fills the transfer to the seller. An
// invoice that does not qualify (issued, paid, another currency, nothing to
// pay) shows nothing; one without a usable account says so.
import { html } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { useLoad } from '../../lib/load.js';
import { formatAccount, formatMoney } from '../../lib/format.js';

export function PaymentQr({ invoice }) {
  const { data } = useLoad(() => invoke('get_payment_qr', { invoiceId: invoice.id })
    .catch((error) => (error?.code === 'NO_BANK_ACCOUNT' ? { missing: error.message } : null)),
  [invoice.id, invoice.paid, invoice.amount_due, invoice.gross_total]);
  if (!data) return null;
  if (data.missing) {
    return html`<section class="payment-qr" id="payment-qr"><h2>Zapłać telefonem</h2><p class="quiet">${data.missing}</p></section>`;
  }
  return html`<section class="payment-qr" id="payment-qr"><h2>Zapłać telefonem</h2>
    <div class="qr-row">
      <img src=${`data:image/png;base64,${data.qr.png_base64}`} alt="Kod QR przelewu" width="168" height="168" />
      <dl class="qr-values">
        <dt>Odbiorca</dt><dd>${data.recipient || '—'}</dd>
        <dt>Rachunek</dt><dd class="account-number">${formatAccount(data.nrb)}</dd>
        <dt>Kwota</dt><dd>${formatMoney(data.amount_grosze / 100, 'PLN')}</dd>
        <dt>Tytuł</dt><dd>${data.title}</dd>
      </dl>
    </div>
    <p class="quiet">Zeskanuj kod w aplikacji banku, żeby wypełnić przelew.${data.qr.manual_amount
      ? ' Kwota od 10 000 zł nie mieści się w kodzie — wpisz ją w aplikacji.' : ''}</p>
  </section>`;
}
