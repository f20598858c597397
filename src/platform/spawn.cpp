/*
 * Starts programs detached in a session of their own, orphaned so that the caller need not wait
 * for them, or captured with both output streams read under a time limit. The detached and
 * captured starts share spawn_with, which applies the stream set-up; the orphaned one forks twice
 * by hand and learns of a failed start through a pipe. A detached child is left for the caller to
 * reap with wait_for_child, while the other two starts wait for their direct child themselves.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "util/util.hpp"

extern char** environ;

namespace app_lib::platform {

namespace {

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct Attributes {
    posix_spawnattr_t attributes;
    Attributes() { posix_spawnattr_init(&attributes); }
    ~Attributes() { posix_spawnattr_destroy(&attributes); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

// Owns one descriptor, with -1 for none. A move leaves -1 behind, so a descriptor is closed once;
// a second close could hit an unrelated file that got the same number meanwhile.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The entries point into the caller's strings, which must outlive the array; the null pointer ends
// the list for exec.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// File actions run in the order they were added, so the close from 3 upwards comes after the
// caller's dup2 actions: a pipe on descriptor 7 is first copied to 1 and only then closed. The
// path is used as given, without a PATH search.
Result<pid_t> spawn_with(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         FileActions& files, Attributes& attributes) {
    // Nothing beyond the standard streams crosses into the child.
    posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
    const std::string path = program.string();
    auto argv = argv_of(path, arguments);
    pid_t pid = 0;
    const int code = ::posix_spawn(&pid, path.c_str(), &files.actions, &attributes.attributes, argv.data(), environ);
    if (code != 0) return fail(util::os_error_text(code));
    return pid;
}

} // namespace

// Blocks until the child ends and reaps it. An empty answer stands both for an end by signal and
// for a failed wait.
std::optional<int> wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

// An empty answer means that stop was requested and the child is not reaped. A ChildEnded without
// an exit code is an end by signal when its error is 0, else a wait that failed with that errno.
std::optional<ChildEnded> wait_for_child(pid_t pid, const std::stop_token& stop) {
    // None while the child still runs (or, with `options` 0, never).
    const auto reap = [pid](int options) -> std::optional<ChildEnded> {
        int status = 0;
        pid_t done = -1;
        while ((done = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
        }
        if (done == 0) return std::nullopt;
        if (done < 0) return ChildEnded{std::nullopt, errno};
        return ChildEnded{WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt, 0};
    };
    // The child's descriptor turns readable when it ends; the event descriptor when stop is requested.
    Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    Fd woken(::eventfd(0, EFD_CLOEXEC));
    if (process.fd >= 0 && woken.fd >= 0) {
        // Declared after `woken` and so destroyed before it: the callback cannot write to a closed
        // descriptor. If stop was already requested, the callback runs right here.
        std::stop_callback wake(stop, [&woken] {
            const std::uint64_t one = 1;
            (void)!::write(woken.fd, &one, sizeof one);
        });
        std::array<pollfd, 2> polled{pollfd{process.fd, POLLIN, 0}, pollfd{woken.fd, POLLIN, 0}};
        while (!stop.stop_requested()) {
            const int ready = ::poll(polled.data(), polled.size(), -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            // Stop is looked at first: when both happen together, the child stays unreaped.
            if (polled[1].revents != 0) return std::nullopt;
            // Readable means ended: the blocking wait returns at once.
            if (polled[0].revents != 0) return reap(0);
        }
        // Tells a stop from a failed poll, which goes on to the timed loop below.
        if (stop.stop_requested()) return std::nullopt;
    }
    // Without a process descriptor: look again every 100 ms.
    std::mutex mutex;
    std::condition_variable_any pause;
    while (!stop.stop_requested()) {
        if (auto ended = reap(WNOHANG)) return ended;
        std::unique_lock lock(mutex);
        pause.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }
    return std::nullopt;
}

// The program leads its own session but remains a child of this process, so the caller has to reap
// the returned pid or it stays a zombie once it ends.
Result<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    FileActions files;
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    Attributes attributes;
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSID);
    return spawn_with(program, arguments, files, attributes);
}

Result<void> spawn_orphaned(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    // A close-on-exec pipe brings back the errno of a failed start; it reads
    // end-of-file once the program runs.
    const std::string path = program.string();
    // Built before the fork, since allocating in the child of a threaded program can block on a
    // lock that no thread there will release.
    auto argv = argv_of(path, arguments);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
    const pid_t intermediate = ::fork();
    if (intermediate < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(util::os_error_text(error));
    }
    if (intermediate == 0) {
        // Only async-signal-safe calls from here on: the caller may run other threads.
        ::close(report[0]);
        // The second fork makes the program an orphan as soon as the intermediate exits, so the
        // system reaps it.
        const pid_t started = ::fork();
        if (started != 0) {
            if (started < 0) {
                const int error = errno;
                (void)!::write(report[1], &error, sizeof error);
            }
            ::_exit(0);
        }
        ::setsid(); // no controlling terminal, own session
        if (const int null = ::open("/dev/null", O_RDWR); null >= 0) {
            for (int fd : {0, 1, 2}) ::dup2(null, fd);
            // If the caller runs with a standard stream closed, open can itself return 0, 1 or 2,
            // and that descriptor must stay open.
            if (null > 2) ::close(null);
        }
        ::execve(path.c_str(), argv.data(), environ);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    // With this side's write end closed above, the read below can reach end-of-file.
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // A failed fork or execve sends one whole int; a successful execve closes the last write end,
    // and the read gives 0.
    if (got == static_cast<ssize_t>(sizeof error)) return fail(util::os_error_text(error));
    return {};
}

namespace {

// The processor time of a reaped child, its user and system time together.
std::chrono::microseconds processor_time(const rusage& usage) {
    const auto of = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// A memory file holding `input`, read from its start: the child reads it at
// its own pace and nothing here writes to a reader that may be gone.
Result<Fd> input_file(std::string_view input) {
    Fd file(::memfd_create("input", MFD_CLOEXEC));
    if (file.fd < 0) return fail(util::os_error_text(errno));
    while (!input.empty()) {
        const ssize_t n = ::write(file.fd, input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(util::os_error_text(n < 0 ? errno : ENOSPC));
        input.remove_prefix(static_cast<std::size_t>(n));
    }
    // The child's copy of the descriptor shares this offset; without the seek it would start at
    // the end and read nothing.
    if (::lseek(file.fd, 0, SEEK_SET) < 0) return fail(util::os_error_text(errno));
    return file;
}

} // namespace

// Fails only when the set-up or the start fails. Once the child runs, the answer is a CapturedRun,
// whether it exited, was killed by a signal or ran out of time.
Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit, std::string_view input) {
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    Fd in;
    if (!input.empty()) in = TRY(input_file(input));
    FileActions files;
    if (in.fd >= 0)
        posix_spawn_file_actions_adddup2(&files.actions, in.fd, 0);
    else
        posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&files.actions, err_write.fd, 2);
    Attributes attributes;
    // Its own process group, so that the kill at the limit reaches what it started too.
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    const pid_t pid = TRY(spawn_with(program, arguments, files, attributes));
    // The child has its own copies of the write ends; one kept open here would stop the reads from
    // ever reaching end-of-file.
    out_write.reset();
    err_write.reset();

    CapturedRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are watched together, since a child blocked on a full error pipe would never
    // finish its output.
    std::array<pollfd, 2> polled{pollfd{out_read.fd, POLLIN, 0}, pollfd{err_read.fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open_streams = 2;
    while (open_streams > 0) {
        // Computed anew each round, so that output or an interruption does not extend the limit:
        // with 200 ms allowed and 150 spent, poll waits at most 50.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timed_out = true;
            break;
        }
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0) continue;
            std::array<char, 4096> buffer{};
            const ssize_t got = ::read(polled[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll ignores negative descriptors, so a finished stream is left alone while the
                // other is still read.
                polled[i].fd = -1;
                --open_streams;
            }
        }
    }
    // Streams closed is not the end: the child may still hang after closing them.
    int status = 0;
    rusage usage{};
    const auto ended = [&] {
        if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
        run.cpu_time = processor_time(usage);
    };
    while (!run.timed_out) {
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            ended();
            return run;
        }
        if (done < 0 && errno != EINTR) return run;
        if (std::chrono::steady_clock::now() >= deadline)
            run.timed_out = true;
        else
            ::usleep(5'000);
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Until it is reaped here, the child's id cannot pass to another process, so the kills above
    // cannot hit a stranger that reused it.
    pid_t done = -1;
    while ((done = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    // Killed at the limit: what it had spent by then still counts.
    if (done == pid) run.cpu_time = processor_time(usage);
    return run;
}

} // namespace app_lib::platform
