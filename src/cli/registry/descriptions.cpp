/*
 * Holds the long help texts of the tools as constants, with no functions and no changing state.
 * Each one is a single string made of adjacent literals, which the compiler joins without adding
 * anything, so a space or line break between two pieces must be written inside the quotes. Each
 * also starts with a space or a newline, which separates it from text placed in front of it. The
 * texts promise behaviour that lives elsewhere, so a change in a tool's replies, codes or limits
 * has to be repeated here by hand. The warning about production is copied into many of the
 * constants and not shared, so rewording it means editing each copy.
 */
#include "cli/registry/descriptions.hpp"

namespace tolvka_cli::cli::registry::descriptions {

// The order of attaching decides the type. On a received invoice the first file becomes 'invoice'
// and the second 'supporting'; on an issued invoice even the first one is 'supporting'.
const std::string_view attach_file_long =
    "\n"
    "Supports both received and issued invoices. The backend classifies the attachment automatically:\n"
    "- First attachment on a received invoice → `attachment_type = 'invoice'` (canonical scan).\n"
    "- Any subsequent attachment on received, or any attachment on issued → `attachment_type = "
    "'supporting'`.\n"
    "Allowed formats: pdf, png, jpg, jpeg, webp, gif, bmp, tiff.\n"
    "The file is copied to the app's attachments directory; the source file is not modified.\n"
    "Use an absolute path for source_path to avoid working-directory ambiguity.";

// The scope matters to a caller that has switched company: an ID that worked before the switch
// gives an error after it, although the invoice still exists.
const std::string_view get_attachments_long =
    "\n"
    "Returns all attachments for the given invoice ID, scoped to the active company.\n"
    "Returns an error if the invoice does not exist for the active company.";

// Here the confirmation is only an instruction to the model; the text mentions no token. The same
// wording stands in the texts for unfinalizing an invoice and for pausing, resuming and deleting a
// recurring schedule, so those five should change together.
const std::string_view remove_attachment_long =
    " ⚠️ When the current environment is `production`, you MUST confirm with the user before calling "
    "this tool. Call `get_environment` first if unsure which environment is active or which company is "
    "selected (the active company can change mid-session via `switch_company`).";

// The returned ID is worth stating, because the get, update and delete tools for contractors take
// nothing else to identify a record.
const std::string_view create_contractor_long =
    " Returns the created contractor with its ID. ⚠️ When the current environment is `production`, you "
    "MUST confirm the action with the user before calling this tool. Call `get_environment` first if "
    "unsure which environment is active or which company is selected (the active company can change "
    "mid-session via `switch_company`).";

const std::string_view update_contractor_long =
    " All fields are replaced — pass existing values for fields you don't want to change. ⚠️ When the "
    "current environment is `production`, you MUST confirm the action with the user before calling this "
    "tool. Call `get_environment` first if unsure which environment is active or which company is "
    "selected (the active company can change mid-session via `switch_company`).";

// Tells the model that deletion is a change of state and not an erasure, so it should not tell the
// user that the data is gone.
const std::string_view delete_contractor_long =
    " The contractor is marked inactive and will no longer appear in listings. ⚠️ When the current "
    "environment is `production`, you MUST confirm the action with the user before calling this tool. "
    "Call `get_environment` first if unsure which environment is active or which company is selected "
    "(the active company can change mid-session via `switch_company`).";

// This promise ties the look-up's field names to those of CreateContractorParams. Renaming a
// parameter such as building_number on one side only would make the result unusable as direct
// input.
const std::string_view lookup_company_by_nip_long =
    "\n"
    "Returns fields that can be passed directly as create_contractor parameters.";

// Prepares the model for two reply shapes: the invoice itself, or an object wrapping it together
// with nbp_rate_error. In the second case the invoice already exists, so calling the tool again
// would create another one. The text also keeps two paid flags apart, one written to the XML and
// one kept as a local note. For the "other" payment method, a position named "PayU" with
// identifier "123" gives the description "PayU: 123" when none was passed.
const std::string_view create_invoice_mcp_long =
    " Only saves the invoice and returns its data; it does NOT open the Tolvka desktop app. Call "
    "`open_invoice` with the returned id afterwards when the user wants to see the invoice in the app. "
    "For foreign currency invoices (currency_code != \"PLN\"), the NBP exchange rate is auto-fetched if "
    "exchange_rate_info is not provided, and `nbp_rate` (mid rate from the last business day before "
    "issue_date) is stored for PLN totals; when fetching or storing it fails the invoice is still "
    "created and the response is `{ invoice, nbp_rate_error }`. The document exists; the rate is filled "
    "when the Tolvka app next starts (nothing here starts it: call `open_invoice` or ask the user to "
    "open the app) or manually from the invoice view. Payment fields captured at issue time: `is_paid` "
    "(bool, default false) writes the KSeF/XML `Zaplacono=1` flag — a seller assertion that the invoice "
    "was already paid when issued (e.g. receipt-backed invoice, prepaid advance). For the local \"I paid "
    "this\" annotation on a received invoice, call `mark_invoice_paid(id, is_paid: true)` AFTER creating "
    "the invoice — that tool sets `internal_is_paid`, not the XML flag. Optional `payment_date` "
    "(YYYY-MM-DD): when `is_paid=true` and it is None, the XML builder falls back to `issue_date`. "
    "`payment_description` (free text, e.g. \"PayU\") becomes FA(3) `OpisPlatnosci`; REQUIRED when "
    "`payment_method` is \"other\" UNLESS the invoice carries a `kind = \"other\"` bank-account position "
    "— then the description is derived from the first such position (\"name: identifier\") and persisted "
    "(issue #1160). Ignored for every other method. Templates and recurring schedules carry their own "
    "`payment_description` (issue #1220): an invoice created from a template (CLI `create-invoice "
    "--from-template`) or generated from a schedule inherits it, and when it is empty the description is "
    "derived from the first `kind = \"other\"` position at create time. ⚠️ When the current environment "
    "is `production`, you MUST confirm the action with the user before calling this tool. Call "
    "`get_environment` first if unsure which environment is active or which company is selected (the "
    "active company can change mid-session via `switch_company`).";

// The first two notes stop the model from presenting the list as narrower than it is: it can't be
// filtered by type here, and it covers the whole company NIP. The last note means that a client
// must accept either a string or an object in the named fields. The pro-forma list repeats that
// note word for word, and the recurring list has a shorter form of it.
const std::string_view list_invoices_long =
    "\n"
    "Note: filtering by invoice_type (VAT, VAT_CORRECTING, etc.) is not available via MCP —\n"
    "use the CLI `list-invoices --invoice-type` flag instead, or filter results client-side.\n"
    "Note: the desktop app's internal-unit filter (IDWew Podmiot3, set per company) does NOT\n"
    "apply here — this returns invoices for the whole company NIP, not just the selected unit.\n"
    "Note: A dictionary field (direction, invoice_type, ksef_status, document_kind, proforma_status) may "
    "arrive as `{\"unreadable\": \"<raw value>\"}` instead of a plain string when this build cannot "
    "decode the stored value — treat it as unknown, not as an error, and quote the raw value if you "
    "report it (#1181).";

// An example of the rule: with gross_total 100, a charge of 10, a deduction of 3 and no DoZaplaty
// in the document, amount_due is 107. With DoRozliczenia of 5 it is -5, an overpayment. With no
// settlement section it is null and the amount to pay is 100. Null must therefore not be read as
// zero, and revenue stays 100 in the first and last case.
const std::string_view get_invoice_long =
    " Bank-account snapshots are returned as an ordered `bank_accounts: BankAccountSnapshot[]` array "
    "(ascending by `display_order`); read the array for round-trip — there is no top-level scalar "
    "bank-account field on the response.\n"
    "Amount to pay: `invoice.amount_due` is the amount to pay from the FA(3) `Rozliczenie` section (e.g. "
    "bottle deposits / kaucja): `DoZaplaty` from the document (`-DoRozliczenia` for an overpayment), "
    "otherwise P_15 (`gross_total`) plus charges minus deductions; `null` means no such section, so the "
    "amount to pay equals `gross_total`. A negative value is an overpayment (`DoRozliczenia`). The items "
    "are in `payment_adjustments: [{kind: \"charge\"|\"deduction\", amount, reason, origin}]` — amounts "
    "are always positive, `kind` gives the sign. Revenue totals use `gross_total`, never `amount_due`.";

// The condition on the QR code matters for drafts: a PDF of an invoice with neither a KSeF number
// nor an offline certificate is not promised to have one.
const std::string_view export_invoice_long =
    "\n"
    "Returns JSON with list of saved file paths. Formats: \"pdf\", \"xml\".\n"
    "PDF includes QR code automatically when invoice has KSeF number or offline certificate.";

// Describes a two-step exchange in production. The first call returns a preview and a token; the
// second must repeat the same id with that token. A token used 301 s after it was issued, used
// twice, or used after the invoice changed gives CONFIRMATION_INVALID, and the way out is to start
// again without a token. PRODUCTION_WRITES_DISABLED is different: repeating the call doesn't help
// until the user changes the setting.
const std::string_view finalize_invoice_long =
    " ⚠️ When the current environment is `production`, you MUST confirm with the user before calling "
    "this tool — finalized invoices are queued for KSeF submission. Call `get_environment` first if "
    "unsure which environment is active or which company is selected (the active company can change "
    "mid-session via `switch_company`).\n"
    "In `production` the server enforces two steps regardless of the instruction above: the first call "
    "without `confirmation_token` changes nothing and returns `status: \"confirmation_required\"` with a "
    "preview (invoice number, contractor, gross amount) and a single-use token valid for 300 s; show the "
    "preview to the user, get an explicit yes, then call again with the same `id` plus "
    "`confirmation_token`. Error codes (JSON `{code, message}`): `PRODUCTION_WRITES_DISABLED` — the user "
    "has not enabled AI writes in production (Tolvka → Ustawienia → CLI → Integracja AI); "
    "`CONFIRMATION_INVALID` — token expired, already used, or the invoice changed since the preview "
    "(call again without a token). In `test` and `demo` the token is not needed.";

// No token step is described here, unlike for finalizing, so the model has to ask the user before
// its first call.
const std::string_view unfinalize_invoice_long =
    " ⚠️ When the current environment is `production`, you MUST confirm with the user before calling "
    "this tool. Call `get_environment` first if unsure which environment is active or which company is "
    "selected (the active company can change mid-session via `switch_company`).";

// Kept apart from the command-line text below because it adds the production warning, which speaks
// of tools that a model calls during a session.
const std::string_view mark_invoice_paid_mcp_long =
    " This sets the internal_is_paid field (local user annotation), not the KSeF/XML is_paid field. ⚠️ "
    "When the current environment is `production`, you MUST confirm with the user before calling this "
    "tool. Call `get_environment` first if unsure which environment is active or which company is "
    "selected (the active company can change mid-session via `switch_company`).";

// The first sentence of the MCP text without its warning. A change to the meaning of the flag must
// be made in both, and in the text for marking an invoice unpaid.
const std::string_view mark_invoice_paid_cli_long =
    " This sets the internal_is_paid field (local user annotation), not the KSeF/XML is_paid field.";

// Same words as the command-line text above, since both directions write the same local field and
// leave the XML flag alone.
const std::string_view mark_unpaid_long =
    " This sets the internal_is_paid field (local user annotation), not the KSeF/XML is_paid field.";

// Two rates follow two dates. If the copy gets an issue_date of 10 March and no sale_date, the
// contractual rate is fetched for today and nbp_rate for 10 March. When the rate step fails the
// copy still exists, so the wrapped reply is not a reason to copy again.
const std::string_view copy_invoice_long =
    "\n"
    "Use list_invoices to find the invoice ID first.\n"
    "For foreign currency invoices the contractual rate is auto-fetched for the new sale_date (default: "
    "today; issue_date is NOT a fallback) and `nbp_rate` for the new issue_date is stored; the response "
    "is `{ invoice, nbp_rate_error }` when fetching or storing it fails. The document exists; the rate "
    "is filled at the next launch of the Tolvka app or manually from the invoice view.\n"
    "⚠️ When the current environment is `production`, you MUST confirm the action with the user before "
    "calling this tool. Call `get_environment` first if unsure which environment is active or which "
    "company is selected (the active company can change mid-session via `switch_company`).";

// The format decides which invoices qualify. An unpaid received PLN invoice with VAT of 0 fits
// "elixir" but not "elixir-mpp", and a EUR invoice fits only "sepa". The whitelist rule is stated
// for "elixir" in production alone. The token works as for finalizing, but the second call must
// repeat all the first call's arguments, and a change in the invoices since the preview makes it
// invalid. No file exists after the first call, so the model must not report one.
const std::string_view generate_payment_file_long =
    "\n"
    "Returns JSON with file path and summary (transfers count, skipped invoices with reasons).\n"
    "Format: \"elixir\" (Elixir-0, przelew krajowy PLN), \"elixir-mpp\" (split payment / MPP — tytul z "
    "kwota VAT i NIP dostawcy) or \"sepa\" (SEPA pain.001.001.03, faktury w EUR). Elixir/MPP: tylko PLN; "
    "SEPA: tylko EUR. All require received, unpaid invoices; MPP additionally requires VAT > 0 and a "
    "valid supplier NIP.\n"
    "Format \"elixir\" in production: an invoice whose recipient account is \"not listed\" on the VAT "
    "whitelist (biala lista VAT, last check in the app) is skipped with reason \"rachunek spoza białej "
    "listy VAT\"; pay it in MPP (\"elixir-mpp\") or decide in the desktop app.\n"
    "⚠️ When the current environment is `production`, you MUST confirm with the user before calling this "
    "tool — the file is meant to be imported into a bank. In `production` the server also enforces two "
    "steps: the first call without `confirmation_token` writes no file and returns `status: "
    "\"confirmation_required\"` with a preview (transfer count, skipped invoices, file name) and a "
    "single-use token valid for 300 s; show it to the user, get an explicit yes, then call again with "
    "the same arguments plus `confirmation_token`. Error codes (JSON `{code, message}`): "
    "`PRODUCTION_WRITES_DISABLED` — AI writes in production are not enabled in Tolvka (Ustawienia → CLI "
    "→ Integracja AI); `CONFIRMATION_INVALID` — token expired, already used, or the invoices changed "
    "since the preview (call again without a token). In `test` and `demo` the token is not needed.";

// Adds the reason for asking, because this call stores no document: what is at stake is access to
// the real KSeF.
const std::string_view ksef_authorize_long =
    " ⚠️ When the current environment is `production`, you MUST confirm the action with the user before "
    "calling this tool — a production token grants real KSeF access. Call `get_environment` first if "
    "unsure which environment is active or which company is selected (the active company can change "
    "mid-session via `switch_company`).";

// Names the company as well as the environment, because the active company can change during a
// session and an earlier answer from the user may have concerned another one.
const std::string_view create_product_long =
    " ⚠️ When the current environment is `production`, you MUST confirm the action with the user before "
    "calling this tool. Call `get_environment` first if unsure which environment is active or which "
    "company is selected (the active company can change mid-session via `switch_company`).";

// The opening sentence keeps the model from adding pro-forma amounts to tax or revenue figures
// taken from the invoice list.
const std::string_view list_proformas_long =
    " A pro-forma is NOT a tax document: it never reaches KSeF, JPK, or the reports. Read-only.\n"
    "Note: A dictionary field (direction, invoice_type, ksef_status, document_kind, proforma_status) may "
    "arrive as `{\"unreadable\": \"<raw value>\"}` instead of a plain string when this build cannot "
    "decode the stored value — treat it as unknown, not as an error, and quote the raw value if you "
    "report it (#1181).";

// Begins with a space because it continues a sentence placed before it. It has no production
// warning, since reading changes nothing.
const std::string_view get_proforma_long = " Read-only.";

// Follows create_invoice in its reply shapes, so a reply with nbp_rate_error still means that the
// pro-forma was saved and its number allocated.
const std::string_view create_proforma_long =
    " Reuses the invoice form but forces the pro-forma sentinels and allocates a PF/<seq>/<year> number, "
    "so the document can never be sent to KSeF. For foreign currency the NBP rate is auto-fetched and "
    "`nbp_rate` stored like create_invoice (with `{ invoice, nbp_rate_error }` as the response when "
    "fetching or storing it fails). The document exists; the rate is filled at the next launch of the "
    "Tolvka app or manually from the invoice view. ⚠️ When the current environment is `production`, you "
    "MUST confirm the action with the user before calling this tool. Call `get_environment` first if "
    "unsure which environment is active or which company is selected.";

// The result is only a draft. send_now refuses anything that is not ready_to_send, so the new
// invoice has to be finalized before it can go to KSeF. The rate is that of the conversion day, so
// amounts in PLN can differ from those expected when the pro-forma was made.
const std::string_view convert_proforma_long =
    " Copies the pro-forma 1:1 (full amount, all line items) into a new draft invoice that enters the "
    "normal KSeF flow; the pro-forma is preserved as \"realized\" with a link to the invoice. For "
    "foreign currency the contractual rate is auto-fetched for the conversion day and `nbp_rate` stored; "
    "when fetching or storing it fails the response is `{ invoice, nbp_rate_error }` instead of the bare "
    "invoice. The document exists; the rate is filled at the next launch of the Tolvka app or manually "
    "from the invoice view. ⚠️ When the current environment is `production`, you MUST confirm the action "
    "with the user before calling this tool.";

// States that no correction follows, so the model doesn't look for one or offer to create it, as
// it might for a real invoice.
const std::string_view cancel_proforma_long =
    " No correction document is produced; a pro-forma is not an accounting document. ⚠️ When the current "
    "environment is `production`, you MUST confirm the action with the user before calling this tool.";

// The same rule as for invoices, applied to the schedule's own fields. An unreadable status is
// unknown, and must not be taken as either active or paused.
const std::string_view list_recurring_long =
    "\n"
    "Note: a dictionary field (status, mode, interval_type) may arrive as\n"
    "`{\"unreadable\": \"<raw value>\"}` instead of a plain string when this build cannot\n"
    "decode the stored value — treat it as unknown, not as an error (#1181).";

// Same wording as for removing an attachment; it stays a separate constant, so the two can be
// changed independently.
const std::string_view pause_recurring_long =
    " ⚠️ When the current environment is `production`, you MUST confirm with the user before calling "
    "this tool. Call `get_environment` first if unsure which environment is active or which company is "
    "selected (the active company can change mid-session via `switch_company`).";

// Worth the warning because a resumed schedule can produce invoices again.
const std::string_view resume_recurring_long =
    " ⚠️ When the current environment is `production`, you MUST confirm with the user before calling "
    "this tool. Call `get_environment` first if unsure which environment is active or which company is "
    "selected (the active company can change mid-session via `switch_company`).";

// Shares its wording with pause and resume, and like them describes no confirmation token.
const std::string_view delete_recurring_long =
    " ⚠️ When the current environment is `production`, you MUST confirm with the user before calling "
    "this tool. Call `get_environment` first if unsure which environment is active or which company is "
    "selected (the active company can change mid-session via `switch_company`).";

// Two keys report partial success, and in both cases the invoice exists. The rate problem is
// flagged as nbp_rate_missing here, not as nbp_rate_error as in the create and copy replies. The
// ban on generating again prevents a second invoice for the same occasion when only a later write
// has failed.
const std::string_view generate_recurring_long =
    " For a foreign-currency schedule the NBP rate is auto-fetched; the result may carry "
    "`nbp_rate_missing` (invoice saved without the NBP rate for PLN totals, #994) — mention it to the "
    "user, the invoice itself exists. The result may also carry `warnings` (#1379): the invoice exists, "
    "but a write after creating it failed (e.g. it stayed a draft and will not be sent to KSeF on its "
    "own) — relay every warning to the user and do not generate the invoice again. ⚠️ When the current "
    "environment is `production`, you MUST confirm with the user before calling this tool. Call "
    "`get_environment` first if unsure which environment is active or which company is selected (the "
    "active company can change mid-session via `switch_company`).";

// The accepted types are listed so that the model can choose a source before calling. A plain VAT
// invoice works; a correction is refused because it refers to one particular earlier document,
// which makes no sense for each new invoice of a schedule.
const std::string_view create_recurring_from_invoice_long =
    " Copies line items, contractor, and payment settings from the source invoice. The source must be a "
    "VAT, ADVANCE or MARGIN invoice: corrections and settlement invoices point at specific linked "
    "documents a schedule cannot carry, and RR/SIMPLIFIED cannot be issued by the app, so those are "
    "refused. ⚠️ When the current environment is `production`, you MUST confirm the action with the user "
    "before calling this tool. Call `get_environment` first if unsure which environment is active or "
    "which company is selected (the active company can change mid-session via `switch_company`).";

} // namespace tolvka_cli::cli::registry::descriptions
