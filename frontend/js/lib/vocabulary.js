// The texts of the stored vocabularies as the user reads them: invoice
// statuses, kinds, payment methods, VAT rates, GTU codes. One table each,
// read both ways.

export const statusTexts = {
  draft: 'Szkic', local: 'Zewnętrzna', ready_to_send: 'Gotowa do wysyłki', sending: 'Wysyłanie',
  pending: 'Oczekuje na KSeF', accepted: 'Przyjęta przez KSeF', rejected: 'Odrzucona przez KSeF',
  synced: 'Pobrana z KSeF',
};
export const statusTones = {
  draft: 'neutral', local: 'neutral', ready_to_send: 'info', sending: 'info', pending: 'warn', accepted: 'ok',
  rejected: 'bad', synced: 'ok',
};

// A stored enumeration may come back unreadable ({unreadable: text}).
export const enumText = (value) => (value && typeof value === 'object' ? value.unreadable : value);

export const invoiceKinds = [
  ['VAT', 'Faktura VAT'], ['VAT_CORRECTING', 'Faktura korygująca'], ['ADVANCE', 'Faktura zaliczkowa'],
  ['ADVANCE_CORRECTING', 'Korekta faktury zaliczkowej'], ['SETTLEMENT', 'Faktura rozliczeniowa'],
  ['SETTLEMENT_CORRECTING', 'Korekta faktury rozliczeniowej'], ['MARGIN', 'Faktura VAT marża'],
  ['RR', 'Faktura VAT RR'], ['SIMPLIFIED', 'Faktura uproszczona'],
];
export const kindText = (kind) => invoiceKinds.find(([k]) => k === enumText(kind))?.[1] ?? enumText(kind) ?? '';
export const correctingKinds = ['VAT_CORRECTING', 'ADVANCE_CORRECTING', 'SETTLEMENT_CORRECTING'];
// The kinds whose second date is the day the advance was received (FA(3)'s
// P_6 of an advance invoice), named so as their PDF names it.
export const advanceKinds = ['ADVANCE', 'ADVANCE_CORRECTING'];
export const secondDateLabel = (kind) => (advanceKinds.includes(enumText(kind)) ? 'Data otrzymania zaliczki' : 'Data sprzedaży');

export const paymentMethods = [
  ['transfer', 'Przelew'], ['cash', 'Gotówka'], ['card', 'Karta'], ['mobile', 'Płatność mobilna'],
  ['compensation', 'Kompensata'], ['credit', 'Kredyt'], ['voucher', 'Bon'], ['cheque', 'Czek'], ['other', 'Inna'],
];
export const paymentText = (method) => paymentMethods.find(([m]) => m === method)?.[1] ?? method ?? '';

export const vatRates = ['23', '8', '5', '0', '0 KR', '0 WDT', '0 EX', 'zw', 'np I', 'np II', 'oo', '22', '7', '4', '3'];
export const vatRateText = (rate) => {
  if (/^\d+$/.test(rate)) return `${rate}%`;
  const named = { '0 KR': '0% (kraj)', '0 WDT': '0% WDT', '0 EX': '0% eksport', zw: 'zw.', 'np I': 'np. (poza krajem)',
    'np II': 'np. (art. 100)', oo: 'o.o. (odwrotne obciążenie)', np: 'np.' };
  return named[rate] ?? rate;
};
// The same in a few letters, for a narrow list of rates (the long form is its tooltip).
export const vatRateShort = (rate) => ({ '0 KR': '0% kraj', '0 EX': '0% eksp.', 'np I': 'np. I', 'np II': 'np. II', oo: 'o.o.' })[rate]
  ?? vatRateText(rate);
// The rate of a code as the invoices compute it; codes without a rate count as 0.
export const vatRateValue = (rate) => ({ 23: 0.23, 22: 0.22, 8: 0.08, 7: 0.07, 5: 0.05, 4: 0.04, 3: 0.03 })[rate] ?? 0;

export const exemptionTypes = [['statute', 'ustawa'], ['directive', 'dyrektywa'], ['other', 'inna podstawa']];

export const gtuCodes = Array.from({ length: 13 }, (_, i) => `GTU_${String(i + 1).padStart(2, '0')}`);

export const correctionTypes = [
  ['1', 'w dacie faktury pierwotnej'], ['2', 'w dacie faktury korygującej'], ['3', 'w innej dacie'],
];

export const partyRoles = [
  [1, 'Faktor'], [2, 'Odbiorca (jednostka wewnętrzna nabywcy)'], [3, 'Podmiot pierwotny'], [4, 'Dodatkowy nabywca'],
  [5, 'Wystawca faktury (w imieniu podatnika)'], [6, 'Dokonujący płatności'], [7, 'JST — wystawca'],
  [8, 'JST — odbiorca'], [9, 'Członek grupy VAT — wystawca'], [10, 'Członek grupy VAT — odbiorca'], [11, 'Pracownik'],
];

export const taxIdTypes = [['NIP', 'NIP'], ['VAT_EU', 'NIP UE (VAT UE)'], ['PESEL', 'PESEL'], ['OTHER', 'inny identyfikator'],
  ['NONE', 'brak identyfikatora']];
// A country by its ISO code, in Polish where the program knows it, else the code.
const countryNames = { PL: 'Polska', DE: 'Niemcy', CZ: 'Czechy', SK: 'Słowacja', LT: 'Litwa', UA: 'Ukraina', AT: 'Austria',
  FR: 'Francja', IT: 'Włochy', ES: 'Hiszpania', NL: 'Holandia', BE: 'Belgia', DK: 'Dania', SE: 'Szwecja', FI: 'Finlandia',
  IE: 'Irlandia', PT: 'Portugalia', HU: 'Węgry', RO: 'Rumunia', BG: 'Bułgaria', HR: 'Chorwacja', SI: 'Słowenia',
  LV: 'Łotwa', EE: 'Estonia', LU: 'Luksemburg', GR: 'Grecja', CY: 'Cypr', MT: 'Malta', GB: 'Wielka Brytania',
  US: 'Stany Zjednoczone', CH: 'Szwajcaria', NO: 'Norwegia' };
export const countryName = (code) => (countryNames[code] ? `${countryNames[code]} (${code})` : code);

export const emailLanguages = [['pl', 'polski'], ['en', 'angielski'], ['de', 'niemiecki']];

export const accentColors = [['blue', 'niebieski'], ['green', 'zielony'], ['amber', 'bursztynowy'],
  ['red', 'czerwony'], ['purple', 'fioletowy'], ['pink', 'różowy'], ['teal', 'morski'],
  ['indigo', 'indygo'], ['orange', 'pomarańczowy'], ['cyan', 'turkusowy']];

// The kinds of invoice a template or a recurring schedule may make.
export const templateKinds = invoiceKinds.filter(([k]) => ['VAT', 'ADVANCE', 'MARGIN'].includes(k));

export const recurringIntervals = [['monthly', 'co miesiąc'], ['quarterly', 'co kwartał'], ['yearly', 'co rok'],
  ['weekly', 'co tydzień'], ['custom', 'co kilka miesięcy']];
export const recurringModes = [['draft', 'jako szkic do sprawdzenia'], ['ready_to_send', 'od razu gotowa do wysyłki do KSeF']];
export const recurringStatuses = { active: ['aktywna', 'ok'], paused: ['wstrzymana', 'warn'], completed: ['zakończona', 'neutral'],
  cancelled: ['anulowana', 'neutral'] };
export const weekdays = [[0, 'poniedziałek'], [1, 'wtorek'], [2, 'środa'], [3, 'czwartek'], [4, 'piątek'], [5, 'sobota'], [6, 'niedziela']];

export const proformaStatuses = { pending: ['oczekuje na wpłatę', 'info'], realized: ['zrealizowana', 'ok'],
  cancelled: ['anulowana', 'neutral'] };

export const smtpEncryptions = [['starttls', 'STARTTLS (zwykle port 587)'], ['tls', 'TLS od początku połączenia (zwykle port 465)'],
  ['none', 'bez szyfrowania (zwykle port 25)']];
