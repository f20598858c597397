// The only translation unit that includes spdlog (see the note in log.hpp).
#include "util/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unistd.h>

#include <spdlog/details/file_helper.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include "util/util.hpp"

namespace app_lib::log {

namespace {

// Indexed by the numeric value of Level, so the order must follow the enumerators: Warn = 2 gives
// "WARN".
constexpr std::string_view level_names[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
    }
    return spdlog::level::off;
}

// "%*" prints our own level names (spdlog's would say "warning").
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "TRACE";
        switch (msg.level) {
        case spdlog::level::err:
        case spdlog::level::critical: name = "ERROR"; break;
        case spdlog::level::warn: name = "WARN"; break;
        case spdlog::level::info: name = "INFO"; break;
        case spdlog::level::debug: name = "DEBUG"; break;
        default: break;
        }
        dest.append(name.data(), name.data() + name.size());
        // Pads to five characters, the length of the longest name, so that the text after the
        // level lines up: "WARN" gets one space, "ERROR" none.
        for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
    }
    // A pattern_formatter that is cloned clones its custom flags through this.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(std::string pattern) {
    // UTC keeps the literal "Z" in full_pattern true; the stamp in a rotated file's name is taken
    // from local time instead.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be registered before set_pattern, which compiles the pattern and looks up
    // custom flags while doing so.
    formatter->add_flag<LevelFlag>('*');
    formatter->set_pattern(std::move(pattern));
    return formatter;
}

// %n is the logger name, which write() fills with the record's target; %^ and %$ enclose the part
// a colour sink paints, here the level.
constexpr const char* full_pattern = "%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n: %v";
constexpr const char* bare_pattern = "%^%*%$ %v";

// How long a record may wait in the file's buffer: a burst of records goes
// out in one write, and a crash loses at most this much of the log.
constexpr auto file_flush_delay = std::chrono::milliseconds(200);

// Size-rotated file: "<base>.log", rotated to "<base>_r%Y-%m-%d_%H-%M-%S.log".
// Records are buffered; a thread of the sink writes them out at most
// `file_flush_delay` after the first of them (WARN and above at once).
class RotatingStampSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit RotatingStampSink(RotatingFileOptions options) : options_(std::move(options)) {}

    // Appends to a file left by an earlier run and counts its present size towards the limit. The
    // flusher starts last, once there is an open file for it to flush.
    void open() {
        file_.open(active_path().string(), false);
        size_ = file_.size();
        flusher_ = std::jthread([this](std::stop_token stop) { write_out_buffered(stop); });
    }

  protected:
    // Runs under the mutex of base_sink, which guards file_ and size_ as well. Only the record
    // that turns buffered_ from false to true wakes the flusher; those that follow within the
    // delay go out with the same flush.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        // Rotation comes before the write, so a record is not split between files. With a limit of
        // 5242880, a file of 5242800 bytes and a line of 100 rotate first; reaching the limit
        // exactly does not. The size_ > 0 test lets a line longer than the whole limit go into an
        // empty file instead of rotating that file away.
        if (size_ > 0 && size_ + line.size() > options_.max_bytes) rotate();
        file_.write(line);
        size_ += line.size();
        {
            std::lock_guard lock(buffered_mutex_);
            if (buffered_) return;
            buffered_ = true;
        }
        buffered_changed_.notify_one();
    }
    void flush_() override { file_.flush(); }

  private:
    std::filesystem::path active_path() const { return options_.directory / (options_.base_name + ".log"); }

    // Closes the active file, renames it under a time stamp, prunes the old ones and opens the
    // active path again. Called from sink_it_ with the sink's mutex held, so no record is written
    // in between.
    void rotate() {
        file_.close();
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "r%Y-%m-%d_%H-%M-%S", &local);
        std::string stem = options_.base_name + "_" + stamp;
        std::filesystem::path target = options_.directory / (stem + ".log");
        // Two rotations within one second would get the same stamp; the later one takes a numbered
        // name, ".1.log" and so on, so that the rename does not replace the earlier file.
        for (int n = 1; std::filesystem::exists(target) && n < 1000; ++n)
            target = options_.directory / fmt::format("{}.{}.log", stem, n);
        std::error_code ec;
        std::filesystem::rename(active_path(), target, ec);
        prune();
        // Truncates only if the rename worked. After a failed rename the old records are still
        // under the active name, so the file is opened for appending; size_ then stays high and
        // the next record that exceeds the limit tries to rotate again.
        file_.open(active_path().string(), ec ? false : true);
        size_ = file_.size();
    }

    // Keeps the newest `keep_rotated` rotated files; the stamp sorts by time.
    void prune() {
        std::vector<std::filesystem::path> rotated;
        std::error_code ec;
        // The active file "<base>.log" lacks the "_r" and so can't be picked for deletion.
        std::string prefix = options_.base_name + "_r";
        for (const auto& entry : std::filesystem::directory_iterator(options_.directory, ec)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with(prefix) && name.ends_with(".log")) rotated.push_back(entry.path());
        }
        if (rotated.size() <= options_.keep_rotated) return;
        std::sort(rotated.begin(), rotated.end());
        // With five files and keep_rotated = 3 this removes indexes 0 and 1. A file that can't be
        // removed is passed over, and a later rotation finds it again.
        for (std::size_t i = 0; i + options_.keep_rotated < rotated.size(); ++i)
            std::filesystem::remove(rotated[i], ec);
    }

    void write_out_buffered(std::stop_token stop) {
        std::unique_lock lock(buffered_mutex_);
        // When a stop is requested the wait returns the predicate's value, so records still
        // buffered get one last pass through the loop before the thread ends.
        while (buffered_changed_.wait(lock, stop, [this] { return buffered_; })) {
            // The predicate is constantly false, which makes this a plain delay that only a stop
            // request cuts short. Records arriving meanwhile join the batch.
            buffered_changed_.wait_for(lock, stop, file_flush_delay, [] { return false; });
            // Cleared before the flush, not after: a record written while the flush runs sets it
            // again and gets a flush of its own.
            buffered_ = false;
            // flush() takes the sink's mutex, and sink_it_ takes buffered_mutex_ while holding
            // that one. Keeping buffered_mutex_ here would lock the two in opposite orders and
            // could deadlock.
            lock.unlock();
            try {
                flush();
            } catch (...) {
                // Logging never fails towards anybody; the next record tries again.
            }
            lock.lock();
        }
    }

    RotatingFileOptions options_;
    spdlog::details::file_helper file_;
    std::size_t size_ = 0;
    std::mutex buffered_mutex_;
    std::condition_variable_any buffered_changed_;
    bool buffered_ = false;
    // Last: it stops before the file and the lock it uses go.
    std::jthread flusher_;
};

// One installed sink. Either sink or callback is set: write() tries the callback first and uses
// the sink otherwise.
struct Entry {
    std::uint64_t id;
    Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::function<void(const Record&)> callback;
};

// The entries are read under a shared lock and changed under an exclusive one. max_level is an
// upper bound over all filters that enabled() reads without the lock. Ids start at 1 because 0
// marks an empty SinkHandle.
struct Registry {
    std::shared_mutex mutex;
    std::vector<Entry> entries;
    std::atomic<std::uint64_t> next_id{1};
    std::atomic<int> max_level{0};

    // The caller holds the mutex exclusively. With no entries the result is 0 (Off), which turns
    // every real level away at the first test in enabled().
    void recompute_locked() {
        int max = 0;
        for (const auto& e : entries) max = std::max(max, static_cast<int>(e.filter.max_level()));
        max_level.store(max, std::memory_order_relaxed);
    }
};

Registry& registry() {
    static Registry* r = new Registry; // never destroyed: records may be written during exit
    return *r;
}

// Replaces the placeholder id 0 the installers pass. The sink must be ready for use by now, since
// other threads can write to it as soon as the lock is released.
SinkHandle add_entry(Entry entry) {
    auto& r = registry();
    std::uint64_t id = r.next_id.fetch_add(1);
    entry.id = id;
    std::unique_lock lock(r.mutex);
    r.entries.push_back(std::move(entry));
    r.recompute_locked();
    return SinkHandle(id);
}

bool stderr_is_colour_terminal() {
    const char* style = std::getenv(style_env_var);
    if (style != nullptr) {
        std::string_view s(style);
        if (s == "always") return true;
        if (s == "never") return false;
    }
    // An unset variable or any value other than "always" and "never", "auto" included, leaves the
    // choice to whether standard error is a terminal.
    return isatty(STDERR_FILENO) != 0;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

} // namespace

std::string_view level_name(Level level) noexcept { return level_names[static_cast<int>(level)]; }

std::optional<Level> parse_level(std::string_view text) noexcept {
    std::string t = lower_ascii(trim(text));
    if (t == "off") return Level::Off;
    if (t == "error") return Level::Error;
    if (t == "warn" || t == "warning") return Level::Warn;
    if (t == "info") return Level::Info;
    if (t == "debug") return Level::Debug;
    if (t == "trace") return Level::Trace;
    return std::nullopt;
}

// Starts from Error, which stays when no default level is given. A later bare level replaces an
// earlier one: "info,debug" defaults to Debug. A word that is not a level counts as a target.
Filter Filter::parse(std::string_view directives) {
    Filter filter(Level::Error);
    std::size_t start = 0;
    while (start <= directives.size()) {
        std::size_t comma = directives.find(',', start);
        std::string_view directive =
            trim(directives.substr(start, comma == std::string_view::npos ? directives.npos : comma - start));
        // Stepping past the end after the last directive ends the loop; an empty string makes one
        // pass and is skipped.
        start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
        if (directive.empty()) continue;
        std::size_t eq = directive.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(directive))
                filter.default_level_ = *level;
            else
                filter.directives_.emplace_back(std::string(directive), Level::Trace); // a bare target: everything
            continue;
        }
        auto level = parse_level(directive.substr(eq + 1));
        std::string_view target = trim(directive.substr(0, eq));
        if (!level || target.empty()) continue;
        filter.directives_.emplace_back(std::string(target), *level);
    }
    // allows() takes the first match, so longer targets must come first: "app_lib::db" before
    // "app_lib". The sort is stable, so of two directives for the same target the one written
    // first wins.
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return filter;
}

Filter Filter::from_env(std::string_view fallback) {
    const char* value = std::getenv(filter_env_var);
    // A variable that is set but empty counts as unset.
    if (value != nullptr && *value != '\0') return parse(value);
    return parse(fallback);
}

bool Filter::allows(Level level, std::string_view target) const noexcept {
    if (level == Level::Off) return false;
    for (const auto& [prefix, max] : directives_)
        if (target.starts_with(prefix)) return level <= max;
    return level <= default_level_;
}

Level Filter::max_level() const noexcept {
    Level max = default_level_;
    for (const auto& d : directives_) max = std::max(max, d.second);
    return max;
}

bool enabled(Level level, std::string_view target) noexcept {
    auto& r = registry();
    // Turns most unwanted records away without locking. Passing proves little: with
    // "warn,app_lib::db=debug" the bound is Debug, so an INFO record of another target gets
    // through here and is refused by allows().
    if (static_cast<int>(level) > r.max_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(r.mutex);
    for (const auto& e : r.entries)
        if (e.filter.allows(level, target)) return true;
    return false;
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
    try {
        auto& r = registry();
        // Held while sinks and callbacks run, so an entry can't be removed while it is in use. A
        // callback must therefore not log, install a sink or drop a SinkHandle: each would lock
        // this mutex again on the same thread.
        std::shared_lock lock(r.mutex);
        std::optional<spdlog::details::log_msg> msg;
        for (auto& e : r.entries) {
            if (!e.filter.allows(level, target)) continue;
            if (e.callback) {
                e.callback(Record{level, std::string(target), std::string(message)});
                continue;
            }
            // Built for the first sink that takes the record and shared by the rest, so all of
            // them show the same time. It only views target and message, which outlive the loop.
            if (!msg)
                msg.emplace(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                            spdlog::string_view_t(message.data(), message.size()));
            e.sink->log(*msg);
            if (level <= Level::Warn) e.sink->flush();
        }
    } catch (...) {
        // Logging never fails towards the caller.
    }
}

void flush_all() noexcept {
    try {
        auto& r = registry();
        std::shared_lock lock(r.mutex);
        for (auto& e : r.entries)
            if (e.sink) e.sink->flush();
    } catch (...) {
        // Logging never fails towards the caller.
    }
}

SinkHandle& SinkHandle::operator=(SinkHandle&& other) noexcept {
    if (this != &other) {
        // Takes over the sink held so far and uninstalls it on leaving the block, after the new id
        // is in place. Without the self-assignment test, assigning a handle to itself would
        // uninstall its own sink.
        SinkHandle old(std::move(*this));
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// The exclusive lock waits for writes in progress, so once the destructor returns the callback is
// no longer called.
SinkHandle::~SinkHandle() {
    if (id_ == 0) return;
    auto& r = registry();
    std::shared_ptr<spdlog::sinks::sink> removed;
    {
        std::unique_lock lock(r.mutex);
        auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const Entry& e) { return e.id == id_; });
        if (it != r.entries.end()) {
            removed = std::move(it->sink);
            r.entries.erase(it);
        }
        r.recompute_locked();
    }
    // The flush happens after the lock is released, so slow file output does not hold up other
    // threads' logging.
    if (removed) {
        try {
            removed->flush();
        } catch (...) {
        }
    }
}

SinkHandle install_console(Filter filter, ConsoleStyle style) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
        stderr_is_colour_terminal() ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(make_formatter(style == ConsoleStyle::Full ? full_pattern : bare_pattern));
    sink->set_level(spdlog::level::trace);
    return add_entry(Entry{0, std::move(filter), std::move(sink), {}});
}

Result<SinkHandle> install_rotating_file(const RotatingFileOptions& options, Filter filter) {
    try {
        TRY(util::create_owner_only_directories(options.directory));
        auto sink = std::make_shared<RotatingStampSink>(options);
        sink->set_formatter(make_formatter(full_pattern));
        sink->set_level(spdlog::level::trace);
        // Opening can throw; the entry is added only afterwards, so a failure leaves nothing
        // installed and is returned as the error text.
        sink->open();
        return add_entry(Entry{0, std::move(filter), std::move(sink), {}});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

SinkHandle install_callback(Filter filter, std::function<void(const Record&)> fn) {
    return add_entry(Entry{0, std::move(filter), nullptr, std::move(fn)});
}

} // namespace app_lib::log
