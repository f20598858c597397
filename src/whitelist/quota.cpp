/*
 * Counts a request before it is sent and refuses it once the day's count has reached the limit of
 * whoever started it. Both entry points take the mutex, then the file lock, and keep them until
 * the new counts are stored, so reading, comparing and writing act as one step.
 */
#include "whitelist/quota.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "util/log.hpp"
#include "util/util.hpp"
#include "whitelist/decision_records.hpp"

namespace app_lib::whitelist {

namespace {

constexpr std::string_view log_target = "app_lib::whitelist::quota";

std::mutex quota_mutex;
std::map<std::filesystem::path, Counters> last_stored; // under quota_mutex

// The advisory lock of the file's sibling, held while alive; without the
// lock file (an unwritable folder) the process-wide mutex alone guards.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& data_dir) {
        const auto path = data_dir / (std::string(quota_file_name) + ".lock");
        // With O_CLOEXEC a program started by exec does not inherit the descriptor, which could
        // otherwise keep the lock held after the close below.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            log::warn(log_target, "Biała lista: nie udało się zablokować licznika zapytań: {}", std::strerror(errno));
            return;
        }
        // A signal can end the wait with EINTR before the lock is granted, so the call is
        // repeated.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_); // closing releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_ = -1;
};

Counters read_file(const std::filesystem::path& file, std::string_view today) {
    const Counters fresh{std::string(today), 0, 0};
    std::error_code exists_error;
    // A missing file is the normal start and is not logged. If the test itself fails, opening is
    // still tried.
    if (!std::filesystem::exists(file, exists_error) && !exists_error) return fresh;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        log::warn(log_target, "Biała lista: nie udało się odczytać licznika zapytań: {}",
                  exists_error ? exists_error.message() : std::string(std::strerror(errno)));
        return fresh;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto counters = read_counters(bytes.str());
    if (!counters) {
        log::warn(log_target, "Biała lista: uszkodzony licznik zapytań: {}", counters.error().text());
        return fresh;
    }
    // Counts of another day are worth nothing: 90 searches stored yesterday read as 0 today.
    if (counters->date != today) return fresh;
    return *counters;
}

void store(const std::filesystem::path& data_dir, const Counters& counters) {
    if (auto written = util::write_file_atomic(data_dir / quota_file_name, write_counters(counters)); !written)
        log::warn(log_target, "Biała lista: nie udało się zapisać licznika zapytań: {}", written.error().text());
    // Remembered even when the write failed, so this process still counts the request.
    last_stored[data_dir] = counters;
}

} // namespace

bool try_consume_whitelist_quota(const std::filesystem::path& data_dir, std::string_view today, QuotaKind kind,
                                 StartedBy started_by) {
    std::lock_guard lock(quota_mutex);
    FileLock file_lock(data_dir);
    Counters counters = read_file(data_dir / quota_file_name, today);
    // Remembered counts of an earlier day must not raise today's. With 40 in memory and 45 in the
    // file, 45 is used.
    if (auto known = last_stored.find(data_dir); known != last_stored.end() && known->second.date == today) {
        counters.search = std::max(counters.search, known->second.search);
        counters.check = std::max(counters.check, known->second.check);
    }
    const QuotaLimits limits = started_by == StartedBy::User ? user_limits : automatic_limits;
    std::uint32_t& count = kind == QuotaKind::Search ? counters.search : counters.check;
    // Both starters share one count: at 95 searches automatic work is refused (limit 90), while a
    // user's search passes (limit 100) and makes it 96.
    if (count >= (kind == QuotaKind::Search ? limits.search : limits.check)) return false;
    ++count;
    store(data_dir, counters);
    return true;
}

void mark_whitelist_quota_exhausted(const std::filesystem::path& data_dir, std::string_view today) {
    std::lock_guard lock(quota_mutex);
    FileLock file_lock(data_dir);
    store(data_dir, Counters{std::string(today), user_limits.search, user_limits.check});
}

Error whitelist_daily_limit_text() {
    return Error(ErrorKind::RateLimited, "Dzienny limit zapytań do MF wyczerpany. Kolejne sprawdzenie po północy.");
}

} // namespace app_lib::whitelist
