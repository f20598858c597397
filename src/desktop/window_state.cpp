/*
 * Keeps a restored window from being too large, too small or out of sight, in two separate passes.
 * sanitize_window_state works on the saved file alone and has to run before the window takes its
 * size from it. guard_window_geometry works on the live window through GuardedWindow: it gathers
 * the size, scale and screen bound, lets decide_size_correction choose without touching the
 * window, then checks the position. The passes share only the two maximum limits, which apply to
 * physical pixels; the minimum, the fallback and the screen bound are logical.
 */
#include "desktop/window_state.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/dirs.hpp"
#include "records/parse.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::startup::window {

namespace {

constexpr std::string_view log_target = "app_lib::startup::window";

// std::isnormal rejects zero, subnormal numbers, infinity and NaN, so dividing by an accepted
// scale cannot be a division by zero.
bool usable_scale(double scale) { return std::isnormal(scale) && scale > 0; }

// Reads one side for the limit check. A missing key, a negative number or anything but an integer
// gives 0, which exceeds no limit, so such a value never causes a removal by itself.
double saved_side(const nlohmann::json& entry, const char* key) {
    if (!entry.is_object()) return 0;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return 0;
    // Unsigned values are read as such: one above the signed 64-bit range would turn negative
    // below and pass as 0 instead of as huge.
    if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
    auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<double>(value);
}

// The comparisons are strict, so touching edges do not count: a window starting at x = 1920 does
// not overlap a monitor that spans 0 to 1920.
bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

} // namespace

std::optional<std::filesystem::path> window_state_path() {
    auto dir = platform::app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / ".window-state.json";
}

std::string missing_config_dir_note() {
    return "Nie można ustalić katalogu konfiguracji — pominięto sanityzację stanu okna. Jeśli zapisany rozmiar okna "
           "jest rozdęty, na sesji Wayland aplikacja może się nie uruchomić; wtedy skasuj plik .window-state.json "
           "ręcznie (#1106)";
}

std::optional<std::string> sanitize_window_state(const std::filesystem::path& path) {
    std::error_code ec;
    // A file that does not exist is the normal first start and gives no note. When the existence
    // check itself fails, the code goes on to open the file, so that the trouble is reported.
    if (!std::filesystem::exists(path, ec) && !ec) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fmt::format("Nie można odczytać stanu okna z {}: {}", path.string(), util::os_error_text(errno));
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = records::parse_json(text.str());
    if (!parsed)
        return fmt::format("Zapisany stan okna w {} nie jest poprawnym JSON-em ({}) — zostawiam bez zmian",
                           path.string(), parsed.error().text());
    nlohmann::json document = std::move(*parsed);
    if (!document.is_object()) return std::nullopt;
    std::vector<std::string> bloated;
    // Labels are collected first and erased afterwards, because erasing during the iteration would
    // invalidate it.
    for (auto& [label, entry] : document.items()) {
        double width = saved_side(entry, "width");
        double height = saved_side(entry, "height");
        // The area has its own limit: 8000 × 8000 passes on both sides but gives 64000000, above
        // 59652323. The sides are doubles, so the product of huge integers cannot wrap round to a
        // small one.
        if (width > maximum_side || height > maximum_side || width * height > maximum_area) bloated.push_back(label);
    }
    if (bloated.empty()) return std::nullopt;
    // The whole entry goes, its position included; other labels keep theirs.
    for (const auto& label : bloated) document.erase(label);
    // The file is written only when something was removed. If writing fails, the note says that
    // the bloated size is still on disk.
    if (auto written = util::write_file_atomic(path, document.dump(2)); !written)
        return fmt::format("Nie można zapisać wyczyszczonego stanu okna do {}: {}. Rozdęty rozmiar zostaje na dysku — "
                           "na sesji Wayland aplikacja może się nie uruchomić, wtedy skasuj ten plik ręcznie (#1106)",
                           path.string(), written.error().text());
    return fmt::format("Zapisany rozmiar okna przekraczał maksimum ({} px na bok albo {} px pola) — wpis usunięty, "
                       "okno dostaje domyślne wymiary (#1106). Plik: {}",
                       maximum_side, maximum_area, path.string());
}

std::optional<Size> monitor_logical_size(const Monitor& monitor, std::string_view label) {
    if (!usable_scale(monitor.scale)) {
        log::warn(log_target,
                  "guard_window_geometry: {} zwróciło nieużyteczną skalę {} — pomijanie przeliczenia na piksele "
                  "logiczne",
                  label, monitor.scale);
        return std::nullopt;
    }
    // Example: 3840 × 2160 at scale 2 gives 1920 × 1080.
    Size size{static_cast<double>(monitor.physical.width) / monitor.scale,
              static_cast<double>(monitor.physical.height) / monitor.scale};
    if (size.width > 0 && size.height > 0) return size;
    log::warn(log_target, "guard_window_geometry: {} zwróciło monitor o rozmiarze {}x{} — pomijam", label, size.width,
              size.height);
    return std::nullopt;
}

// Chooses a logical size, or none when the window may stay as it is. An empty reason means that no
// rule has objected so far; each rule that changes the proposal also sets or extends the reason.
std::optional<SizeCorrection> decide_size_correction(std::optional<Size> logical_inner, Size physical_inner,
                                                     std::optional<Size> screen_bound, Size minimum, Size fallback) {
    std::string reason;
    Size proposal;
    // Tested first and in physical pixels, so a bloated window is caught even when the scale is
    // unknown and logical_inner is empty. A width of 12000 leads to the fallback.
    if (physical_inner.width > maximum_side || physical_inner.height > maximum_side ||
        physical_inner.width * physical_inner.height > maximum_area) {
        reason = fmt::format("rozmiar fizyczny {}x{} ponad maksimum ({} px na bok albo {} px pola)",
                             physical_inner.width, physical_inner.height, maximum_side, maximum_area);
        proposal = fallback;
    } else if (!logical_inner) {
        // Without a logical size neither the minimum nor the screen can be compared, so a window
        // within the physical limits is left alone.
        return std::nullopt;
    } else if (logical_inner->width < minimum.width || logical_inner->height < minimum.height) {
        reason = fmt::format("rozmiar {}x{} poniżej minimum ({}x{})", logical_inner->width, logical_inner->height,
                             minimum.width, minimum.height);
        proposal = fallback;
    } else {
        proposal = *logical_inner;
    }
    // The fallback passes through here too, so it is also cut to a small screen. An unusable bound
    // skips the step.
    if (screen_bound && std::isfinite(screen_bound->width) && std::isfinite(screen_bound->height) &&
        screen_bound->width > 0 && screen_bound->height > 0) {
        // The minimum is applied last and wins over the screen. With a minimum of 960 × 600, a
        // proposal of 1600 × 900 on a 1366 × 768 screen becomes 1366 × 768, while on 800 × 480 it
        // becomes 960 × 600. A window already at 960 × 600 there equals its fitted size and is not
        // corrected again.
        Size fitted{std::max(minimum.width, std::min(proposal.width, screen_bound->width)),
                    std::max(minimum.height, std::min(proposal.height, screen_bound->height))};
        if (fitted != proposal) {
            if (!reason.empty())
                reason += " i nie mieści się na ekranie";
            else
                reason = fmt::format("rozmiar {}x{} nie mieści się na ekranie", proposal.width, proposal.height);
            proposal = fitted;
        }
    }
    if (reason.empty()) return std::nullopt;
    return SizeCorrection{proposal, std::move(reason)};
}

// Checks size, then position. The two are independent: an unreadable size skips only the size
// check, and the position is still examined.
void guard_window_geometry(GuardedWindow& window) {
    bool size_corrected = false;
    if (auto inner = window.inner_size(); !inner) {
        log::warn(log_target,
                  "guard_window_geometry: inner_size() nie powiodło się: {} — pomijanie sprawdzenia rozmiaru",
                  inner.error().text());
    } else {
        // Stays empty when the scale is unusable; the physical limits are still checked then.
        std::optional<Size> logical;
        if (auto scale = window.scale_factor(); !scale) {
            log::warn(log_target,
                      "guard_window_geometry: scale_factor() nie powiodło się: {} — pomijanie sprawdzenia "
                      "minimum",
                      scale.error().text());
        } else if (!usable_scale(*scale)) {
            log::warn(log_target,
                      "guard_window_geometry: {} zwróciło nieużyteczną skalę {} — pomijanie przeliczenia na piksele "
                      "logiczne",
                      "scale_factor()", *scale);
        } else {
            logical = Size{inner->width / *scale, inner->height / *scale};
        }

        std::optional<Size> bound;
        auto current = window.current_monitor();
        if (!current)
            log::warn(log_target, "guard_window_geometry: current_monitor() nie powiodło się: {}",
                      current.error().text());
        else if (*current)
            bound = monitor_logical_size(**current, "current_monitor()");
        // Reached when the call failed, the window has no current monitor or that monitor is
        // unusable.
        if (!bound) {
            auto monitors = window.available_monitors();
            if (!monitors) {
                log::warn(log_target, "guard_window_geometry: available_monitors() nie powiodło się: {}",
                          monitors.error().text());
            } else {
                std::size_t usable = 0;
                Size largest;
                for (std::size_t i = 0; i < monitors->size(); ++i)
                    if (auto size = monitor_logical_size((*monitors)[i], fmt::format("available_monitors()[{}]", i))) {
                        ++usable;
                        // Width and height are taken separately, so the bound may match no single
                        // monitor: 1920 × 1080 beside 1080 × 1920 gives 1920 × 1920. It is a loose
                        // limit for a window whose monitor is unknown.
                        largest.width = std::max(largest.width, size->width);
                        largest.height = std::max(largest.height, size->height);
                    }
                if (usable > 0) {
                    bound = largest;
                    log::info(log_target,
                              "guard_window_geometry: brak użytecznego monitora okna — granica ekranu {}x{} ({} z {} "
                              "monitorów użytecznych)",
                              largest.width, largest.height, usable, monitors->size());
                } else if (monitors->empty()) {
                    log::warn(log_target, "guard_window_geometry: brak dostępnych monitorów");
                } else {
                    log::warn(log_target, "guard_window_geometry: żaden z {} monitorów nie podał użytecznego rozmiaru",
                              monitors->size());
                }
            }
        }

        if (auto correction = decide_size_correction(logical, *inner, bound, {960, 600}, {1280, 800})) {
            log::warn(log_target, "Przywrócone okno: {} — poprawiam na {}x{}", correction->reason,
                      correction->size.width, correction->size.height);
            if (auto set = window.set_logical_size(correction->size); !set)
                log::error(log_target, "Nie udało się poprawić rozmiaru okna: {}", set.error().text());
            else
                size_corrected = true;
        }
    }

    bool centred = false;
    // Read after the size correction, so the position check uses the rectangle the window reports
    // by then.
    auto outer = window.outer_rect();
    if (!outer) {
        log::warn(log_target, "guard_window_geometry: outer_position() nie powiodło się: {}", outer.error().text());
    }
    auto monitors = window.available_monitors();
    if (!monitors)
        log::warn(log_target, "guard_window_geometry: available_monitors() nie powiodło się: {}",
                  monitors.error().text());
    if (outer && monitors) {
        // Stays true for an empty monitor list, so the window is centred as a precaution. If the
        // rectangle or the list cannot be read, nothing is moved.
        bool off_screen = true;
        if (monitors->empty())
            log::warn(log_target, "guard_window_geometry: brak dostępnych monitorów — centrowanie zapobiegawcze");
        else
            off_screen =
                std::ranges::none_of(*monitors, [&](const Monitor& m) { return overlaps(*outer, m.physical); });
        if (off_screen) {
            log::warn(log_target, "Okno poza obszarem monitorów — centrowanie");
            if (auto done = window.center(); !done)
                log::error(log_target, "Nie udało się wycentrować okna: {}", done.error().text());
            else
                centred = true;
        }
    }

    if (size_corrected || centred) {
        // Only aspects whose change succeeded are saved; a failed resize with a successful
        // centring saves Position alone.
        auto flags = size_corrected && centred ? StateFlags::SizeAndPosition
                     : size_corrected          ? StateFlags::Size
                                               : StateFlags::Position;
        if (auto saved = window.save_state(flags); !saved)
            log::error(log_target,
                       "Nie udało się zapisać stanu okna po korekcji: {} — korekcja nie jest trwała i zostanie "
                       "powtórzona przy następnym uruchomieniu",
                       saved.error().text());
    }
}

} // namespace app_lib::startup::window
