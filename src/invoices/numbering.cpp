// GCC 12 reports a false "may be used uninitialized" inside <regex>'s own
// automaton code at -O1; the expressions here are built and used normally.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "invoices/numbering.hpp"

#include <charconv>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "app_state.hpp"
#include "db/wal.hpp"
#include "invoices/duplicates.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

class NumberRegex {
  public:
    explicit NumberRegex(const std::string& expression) : regex(expression, std::regex::ECMAScript) {}
    std::regex regex;
};

std::optional<std::string_view> match_sequence(const NumberRegex& expression, std::string_view number) {
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(number.begin(), number.end(), match, expression.regex)) return std::nullopt;
    return std::string_view(&*match[1].first, static_cast<std::size_t>(match[1].length()));
}

namespace {

int year_of(util::Date date) { return static_cast<int>(date.year()); }
unsigned month_of(util::Date date) { return static_cast<unsigned>(date.month()); }
unsigned day_of(util::Date date) { return static_cast<unsigned>(date.day()); }

bool contains(std::string_view text, std::string_view token) { return text.find(token) != std::string_view::npos; }

enum class Period { None, Year, Month };

Period period_of(std::string_view pattern) {
    if (contains(pattern, "{MM}")) return Period::Month;
    if (contains(pattern, "{YYYY}") || contains(pattern, "{YY}")) return Period::Year;
    return Period::None;
}

struct Token {
    std::string_view text;
    std::string_view piece; // date tokens: the expression; sequence tokens: the group's inside
    bool sequence;
};
constexpr Token tokens[] = {
    {"{YYYY}", R"(\d{4})", false}, {"{YY}", R"(\d{2})", false},  {"{MM}", R"(\d{2})", false},
    {"{DD}", R"(\d{2})", false},   {"{NNN}", R"(\d{3,})", true}, {"{NN}", R"(\d{2,})", true},
    {"{N}", R"(\d+)", true},
};

bool is_regex_meta(char c) { return std::string_view(R"(\^$.|?*+()[]{}-/)").find(c) != std::string_view::npos; }

std::mutex cache_mutex;
std::unordered_map<std::string, std::shared_ptr<const NumberRegex>>& regex_cache() {
    static std::unordered_map<std::string, std::shared_ptr<const NumberRegex>> cache;
    return cache;
}

struct PoolColumns {
    std::string invoice_number_pattern;
    std::int64_t next_invoice_sequence = 1;
    std::string last_sequence_period;
    std::optional<std::string> correction_number_pattern;
    std::optional<std::int64_t> next_correction_sequence;
    std::optional<std::string> last_correction_period;
};

Result<PoolColumns> read_pool_columns(db::Connection& connection, std::int64_t company_id) {
    return connection.query_one(
        "SELECT invoice_number_pattern, next_invoice_sequence, last_sequence_period, correction_number_pattern, "
        "next_correction_sequence, last_correction_period FROM company_config WHERE id = ?",
        [](const db::Row& row) -> Result<PoolColumns> {
            PoolColumns c;
            c.invoice_number_pattern = TRY(row.get<std::string>("invoice_number_pattern"));
            c.next_invoice_sequence = TRY(row.get<std::int64_t>("next_invoice_sequence"));
            c.last_sequence_period = TRY(row.get<std::string>("last_sequence_period"));
            c.correction_number_pattern = TRY(row.get<std::optional<std::string>>("correction_number_pattern"));
            c.next_correction_sequence = TRY(row.get<std::optional<std::int64_t>>("next_correction_sequence"));
            c.last_correction_period = TRY(row.get<std::optional<std::string>>("last_correction_period"));
            return c;
        },
        company_id);
}

} // namespace

std::string format_invoice_number(std::string_view pattern, std::int64_t sequence, util::Date date) {
    std::string out(pattern);
    util::replace_all(out, "{YYYY}", fmt::format("{:04}", year_of(date)));
    util::replace_all(out, "{YY}", fmt::format("{:02}", ((year_of(date) % 100) + 100) % 100));
    util::replace_all(out, "{MM}", fmt::format("{:02}", month_of(date)));
    util::replace_all(out, "{DD}", fmt::format("{:02}", day_of(date)));
    util::replace_all(out, "{NNN}", fmt::format("{:03}", sequence));
    util::replace_all(out, "{NN}", fmt::format("{:02}", sequence));
    util::replace_all(out, "{N}", fmt::format("{}", sequence));
    return out;
}

std::string sequence_period_key(std::string_view pattern, util::Date date) {
    switch (period_of(pattern)) {
    case Period::Month: return fmt::format("{}-{:02}", year_of(date), month_of(date));
    case Period::Year: return fmt::format("{}", year_of(date));
    case Period::None: break;
    }
    return {};
}

std::string period_date_like_pattern(std::string_view pattern, util::Date date) {
    switch (period_of(pattern)) {
    case Period::Month: return fmt::format("{}-{:02}-%", year_of(date), month_of(date));
    case Period::Year: return fmt::format("{}-%", year_of(date));
    case Period::None: break;
    }
    return "%";
}

Result<std::shared_ptr<const NumberRegex>> pattern_to_regex(std::string_view pattern) {
    std::string expression = "^";
    bool seen_sequence = false;
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const Token* found = nullptr;
        for (const auto& token : tokens) {
            if (pattern.substr(pos, token.text.size()) == token.text) {
                found = &token;
                break;
            }
        }
        if (found) {
            if (found->sequence) {
                if (seen_sequence)
                    return fail(fmt::format(
                        "Pattern '{}' contains more than one sequence placeholder ({{N}}/{{NN}}/{{NNN}})", pattern));
                expression.append("(").append(found->piece).append(")");
                seen_sequence = true;
            } else {
                expression.append(found->piece);
            }
            pos += found->text.size();
            continue;
        }
        // One whole character; only ASCII bytes can be meta characters.
        std::size_t start = pos;
        util::decode_utf8(pattern, pos);
        for (std::size_t i = start; i < pos; ++i) {
            if (is_regex_meta(pattern[i])) expression.push_back('\\');
            expression.push_back(pattern[i]);
        }
    }
    if (!seen_sequence)
        return fail(fmt::format("Pattern '{}' has no sequence placeholder ({{N}}/{{NN}}/{{NNN}})", pattern));
    expression.push_back('$');
    try {
        return std::make_shared<const NumberRegex>(expression);
    } catch (const std::regex_error& e) {
        return fail(fmt::format("Failed to compile pattern regex: {}", e.what()));
    }
}

std::optional<std::int64_t> sequence_from_number(std::string_view pattern, std::string_view number) {
    std::shared_ptr<const NumberRegex> expression;
    {
        std::lock_guard lock(cache_mutex);
        auto it = regex_cache().find(std::string(pattern));
        if (it != regex_cache().end()) expression = it->second;
    }
    if (!expression) {
        // Compiled outside the lock: a slow compile must not block other threads.
        auto compiled = pattern_to_regex(pattern);
        if (!compiled) {
            log::error(numbering_log_target,
                       "Invoice number pattern '{}' is malformed: {} — counter advance and prefill derivation will not "
                       "work for this company",
                       pattern, compiled.error().message);
            return std::nullopt;
        }
        expression = *compiled;
        std::lock_guard lock(cache_mutex);
        regex_cache().emplace(std::string(pattern), expression);
    }
    auto digits = match_sequence(*expression, number);
    if (!digits) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    if (ec != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
    return value;
}

std::string_view pool_log_name(NumberingPool pool) { return pool == NumberingPool::Regular ? "regular" : "correction"; }

Result<SequenceResolution> resolve_next_sequence(db::Connection& connection, std::int64_t company_id,
                                                 db::InvoiceType invoice_type) {
    auto columns = read_pool_columns(connection, company_id);
    if (!columns)
        return fail(
            util::logged_error(columns.error().context("Nie udało się pobrać konfiguracji numeracji faktur")));
    SequenceResolution resolution;
    std::string stored_period;
    std::int64_t stored_sequence = 0;
    if (is_correcting(invoice_type) && columns->correction_number_pattern) {
        if (!columns->next_correction_sequence || !columns->last_correction_period) {
            log::error(numbering_log_target,
                       "Company {}: correction pool half-set (pattern={}, seq={}, period={}) — refusing to resolve",
                       company_id, true, columns->next_correction_sequence.has_value(),
                       columns->last_correction_period.has_value());
            return fail("Konfiguracja puli numeracji korygujących jest niespójna — ustaw ponownie wzorzec, numer "
                        "sekwencyjny i okres w ustawieniach firmy");
        }
        resolution.pool = NumberingPool::Correction;
        resolution.pattern = *columns->correction_number_pattern;
        stored_sequence = *columns->next_correction_sequence;
        stored_period = *columns->last_correction_period;
    } else {
        resolution.pattern = columns->invoice_number_pattern;
        stored_sequence = columns->next_invoice_sequence;
        stored_period = columns->last_sequence_period;
    }
    resolution.today = util::today_local();
    resolution.period_key = sequence_period_key(resolution.pattern, resolution.today);
    if (resolution.period_key.empty() || resolution.period_key == stored_period) {
        resolution.next_sequence = std::max<std::int64_t>(stored_sequence, 1);
    } else {
        log::debug(numbering_log_target,
                   "Period reset for company {} ({}): last={}, current={}, resetting sequence to 1", company_id,
                   pool_log_name(resolution.pool), stored_period, resolution.period_key);
        resolution.next_sequence = 1;
    }
    return resolution;
}

Result<std::optional<std::int64_t>> max_used_sequence(db::Connection& connection, std::int64_t company_id,
                                                      std::string_view pattern, util::Date date, CountDrafts drafts) {
    const std::string filter = period_date_like_pattern(pattern, date);
    const char* sql =
        drafts == CountDrafts::No
            ? "SELECT invoice_number FROM invoices WHERE company_id = ? AND direction = 'issued' AND "
              "issue_date LIKE ? AND document_kind = 'invoice' AND ksef_status NOT IN ('draft', 'rejected')"
            : "SELECT invoice_number FROM invoices WHERE company_id = ? AND direction = 'issued' AND "
              "issue_date LIKE ? AND document_kind = 'invoice'";
    // A row without a number holds no sequence and is passed over.
    auto numbers = connection.query_all(
        sql, [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); }, company_id, filter);
    if (!numbers)
        return fail(util::logged_error(numbers.error().context("Nie udało się pobrać numerów faktur do derywacji")));
    std::optional<std::int64_t> highest;
    for (const auto& number : *numbers) {
        if (!number) continue;
        auto sequence = sequence_from_number(pattern, *number);
        if (sequence && (!highest || *sequence > *highest)) highest = sequence;
    }
    return highest;
}

namespace {

// The pool's number for today: the stored counter raised past the numbers used in the period.
struct Derived {
    SequenceResolution resolution;
    std::int64_t sequence = 1;
};

Result<Derived> derive_sequence(db::Connection& connection, std::int64_t company_id, db::InvoiceType invoice_type,
                                CountDrafts drafts) {
    Derived derived{TRY(resolve_next_sequence(connection, company_id, invoice_type)), 1};
    const auto& resolution = derived.resolution;
    auto highest = TRY(max_used_sequence(connection, company_id, resolution.pattern, resolution.today, drafts));
    derived.sequence = resolution.next_sequence;
    if (highest) derived.sequence = std::max(derived.sequence, *highest + 1);
    return derived;
}

} // namespace

Result<std::string> derive_next_invoice_number(db::Connection& connection, std::int64_t company_id,
                                               db::InvoiceType invoice_type, CountDrafts drafts) {
    auto derived = TRY(derive_sequence(connection, company_id, invoice_type, drafts));
    return format_invoice_number(derived.resolution.pattern, derived.sequence, derived.resolution.today);
}

Result<std::string> derive_next_invoice_number(const db::Pool& pool, std::int64_t company_id,
                                               db::InvoiceType invoice_type, CountDrafts drafts) {
    auto connection = TRY(pool->acquire());
    return derive_next_invoice_number(*connection, company_id, invoice_type, drafts);
}

Result<std::string> allocate_auto_invoice_number(db::Connection& connection, std::int64_t company_id,
                                            db::InvoiceType invoice_type) {
    constexpr int max_candidates = 1000;
    // Drafts and rejected invoices count: their numbers are in use too.
    auto [resolution, sequence] = TRY(derive_sequence(connection, company_id, invoice_type, CountDrafts::Yes));
    const auto& pattern = resolution.pattern;
    const std::string year = fmt::format("{:04}", year_of(resolution.today));
    std::string candidate = format_invoice_number(pattern, sequence, resolution.today);
    for (int attempt = 0; attempt < max_candidates; ++attempt) {
        auto clash =
            TRY(find_invoice_number_clash(connection, company_id, candidate, year, std::nullopt, SendQueueOnly::No));
        if (!clash) return candidate;
        std::string next = format_invoice_number(pattern, ++sequence, resolution.today);
        if (next == candidate) {
            log::error(numbering_log_target,
                       "allocate_auto_invoice_number: wzorzec '{}' firmy {} nie zawiera numeru kolejnego, a numer '{}' "
                       "ma już faktura id={}",
                       pattern, company_id, candidate, clash->id);
            return fail(fmt::format("Nie można nadać numeru: wzorzec \"{}\" daje zawsze numer {}, który ma już faktura "
                                    "id {}. Dodaj do wzorca numer kolejny ({{NNN}}, {{NN}} lub {{N}}) w ustawieniach "
                                    "firmy.",
                                    pattern, candidate, clash->id));
        }
        if (attempt + 1 == max_candidates) break;
        candidate = std::move(next);
    }
    log::error(numbering_log_target,
               "allocate_auto_invoice_number: brak wolnego numeru w {} krokach dla firmy {} (ostatni sprawdzony '{}')",
               max_candidates, company_id, candidate);
    return fail("Nie udało się znaleźć wolnego numeru faktury — sprawdź licznik numeracji w ustawieniach firmy");
}

void claim_invoice_number(const db::Pool& pool, std::string_view invoice_number, std::string_view caller,
                          std::int64_t company_id, std::int64_t invoice_id) {
    auto connection = pool->acquire();
    if (!connection) {
        log::error(numbering_log_target, "Invoice {}: invoice_type lookup failed at {} ({}) — counter NOT advanced", invoice_id,
                   caller, connection.error().message);
        return;
    }
    claim_invoice_number(**connection, invoice_number, caller, company_id, invoice_id);
}

void claim_invoice_number(db::Connection& connection, std::string_view invoice_number, std::string_view caller,
                          std::int64_t company_id, std::int64_t invoice_id) {
    auto type_text = connection.query_optional(
        "SELECT invoice_type FROM invoices WHERE id = ?",
        [](const db::Row& row) { return row.get_first<std::string>(); }, invoice_id);
    if (!type_text) {
        log::error(numbering_log_target, "Invoice {}: invoice_type lookup failed at {} ({}) — counter NOT advanced",
                   invoice_id, caller, type_text.error().message);
        return;
    }
    if (!*type_text) {
        log::error(numbering_log_target, "Invoice {}: not found at {} — counter NOT advanced", invoice_id, caller);
        return;
    }
    auto invoice_type = db::parse_invoice_type(**type_text);
    if (!invoice_type) {
        log::error(numbering_log_target, "Invoice {}: unrecognised invoice_type='{}' at {} ({}) — counter NOT advanced",
                   invoice_id, **type_text, caller, invoice_type.error().message);
        return;
    }
    auto resolution = resolve_next_sequence(connection, company_id, *invoice_type);
    if (!resolution) {
        log::error(numbering_log_target,
                   "Invoice {}: resolve_next_sequence failed at {} (counter not advanced; the status transition itself "
                   "succeeded): {}",
                   invoice_id, caller, resolution.error().message);
        return;
    }
    auto sequence = sequence_from_number(resolution->pattern, invoice_number);
    if (!sequence) {
        log::error(numbering_log_target,
                   "claim_invoice_number: invoice number '{}' does not match pattern '{}' for company {} — counter NOT "
                   "advanced; next prefill may suggest a colliding number",
                   invoice_number, resolution->pattern, company_id);
        return;
    }
    const std::string key = sequence_period_key(resolution->pattern, resolution->today);
    const char* sql =
        resolution->pool == NumberingPool::Regular
            ? "UPDATE company_config SET next_invoice_sequence = CASE WHEN ? <> '' AND COALESCE(last_sequence_period, "
              "'') <> '' AND COALESCE(last_sequence_period, '') <> ? THEN ? ELSE MAX(next_invoice_sequence, ?) END, "
              "last_sequence_period = ? WHERE id = ?"
            : "UPDATE company_config SET next_correction_sequence = CASE WHEN ? <> '' AND "
              "COALESCE(last_correction_period, '') <> '' AND COALESCE(last_correction_period, '') <> ? THEN ? ELSE "
              "MAX(COALESCE(next_correction_sequence, 1), ?) END, last_correction_period = ? WHERE id = ?";
    const std::int64_t next = *sequence + 1;
    auto changed = connection.execute(sql, key, key, next, next, key, company_id);
    if (!changed) {
        auto text =
            util::logged_error(changed.error().context("Nie udało się zaktualizować numeru sekwencji faktur")).message;
        log::error(numbering_log_target, "Invoice {}: claim_invoice_number failed at {} (counter not advanced): {}", invoice_id,
                   caller, text);
        return;
    }
    if (*changed == 0) {
        log::error(numbering_log_target,
                   "claim_invoice_number: UPDATE company_config matched zero rows for company_id={} (number='{}', "
                   "pattern='{}') — counter NOT advanced",
                   company_id, invoice_number, resolution->pattern);
    }
}

std::jthread spawn_claim_invoice_number(std::shared_ptr<db::GuardedPool> guarded, ClaimRequest request) {
    return std::jthread([guarded = std::move(guarded), request = std::move(request)] {
        const std::string caller = fmt::format("KSeF sync (ksef_ref={})", request.ksef_reference_number);
        std::shared_lock lock(guarded->lock);
        claim_invoice_number(guarded->pool, request.invoice_number, caller, request.company_id, request.invoice_id);
    });
}

std::string number_taken_message(std::string_view invoice_number, std::int64_t id, std::string_view issue_date,
                                 db::KsefStatus status) {
    return fmt::format("Numer {} ma już inna faktura (id: {}, data: {}, status: {}). Jeśli to ta sama faktura, np. już "
                       "przyjęta przez KSeF, nie wysyłaj jej ponownie. Jeśli to inna faktura, zmień numer tej faktury "
                       "przed wysyłką — dwie faktury nie mogą mieć tego samego numeru.",
                       invoice_number, id, issue_date, db::to_text(status));
}

} // namespace app_lib::invoices
