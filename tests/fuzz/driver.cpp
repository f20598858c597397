// A bounded stand-in for libFuzzer's driver, for the builds that have no
// libFuzzer (GCC with the sanitizers): it feeds a fuzz target every file of
// its seed corpus, then a fixed number of inputs mutated from those seeds by
// a generator of fixed seed, so that every run tries the same inputs and a
// finding is found again by running again.
//
//   <target> [--runs=N] [--seed=N] [--max-len=N] PATH...
//
// A path is a file or a folder of files (not descended into). The input
// being tried when the target crashes, or takes longer than the time limit,
// is written to "fuzz-crash-<target>" in the working folder and named on
// standard error; `<target> fuzz-crash-<target>` tries it alone. With
// libFuzzer (TOLVKA_LIBFUZZER) this file is not linked: libFuzzer's own
// driver takes the same target.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// The sanitizers' hook for their last words; absent from a build without them.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

using Bytes = std::vector<std::uint8_t>;

// Seconds one input may take before it counts as a hang.
constexpr unsigned input_time_limit = 20;

// The input under test, kept where the crash and hang handlers find it.
const Bytes* current_input = nullptr;
char crash_file[256] = "fuzz-crash";

void save_current_input() {
    if (!current_input) return;
    if (FILE* out = std::fopen(crash_file, "wb")) {
        std::fwrite(current_input->data(), 1, current_input->size(), out);
        std::fclose(out);
        std::fprintf(stderr, "fuzz: the input at fault (%zu bytes) is in %s\n", current_input->size(), crash_file);
    }
}

void on_hang(int) {
    static const char text[] = "fuzz: one input took longer than the time limit\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    save_current_input();
    std::_Exit(70);
}

void run_one(const Bytes& input) {
    current_input = &input;
    ::alarm(input_time_limit);
    // A copy of exactly the input's size, so that a read past its end is seen.
    const auto copy = std::make_unique<std::uint8_t[]>(input.size());
    std::copy(input.begin(), input.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), input.size());
    ::alarm(0);
    current_input = nullptr;
}

// The mutations libFuzzer starts with, simplest first.
Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937_64& random, std::size_t max_len) {
    auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : std::size_t(random() % bound); };
    Bytes out = seeds[pick(seeds.size())];
    const int steps = 1 + int(pick(4));
    for (int step = 0; step < steps; ++step) {
        const std::size_t at = pick(out.size() + 1);
        switch (pick(8)) {
        case 0: // flip one bit
            if (!out.empty()) out[pick(out.size())] ^= std::uint8_t(1u << pick(8));
            break;
        case 1: { // a byte that parsers single out
            static constexpr std::uint8_t special[] = {0,   0xFF, 0x7F, 0x80, '"',  '\\', '<', '>', '&', '{', '}',
                                                       '[', ']',  ',',  ':',  '\n', '\r', '-', '.', 'e', '0', '9'};
            if (!out.empty()) out[pick(out.size())] = special[pick(std::size(special))];
            break;
        }
        case 2: // cut the end off
            out.resize(at);
            break;
        case 3: // cut a range out
            out.erase(out.begin() + at, out.begin() + at + pick(out.size() - at + 1));
            break;
        case 4: { // repeat a range in place
            const std::size_t length = pick(std::min<std::size_t>(out.size() - at, 64) + 1);
            const Bytes range(out.begin() + at, out.begin() + at + length);
            for (std::size_t times = 1 + pick(8); times > 0; --times)
                out.insert(out.begin() + at, range.begin(), range.end());
            break;
        }
        case 5: { // splice: a range of another seed
            const Bytes& other = seeds[pick(seeds.size())];
            const std::size_t from = pick(other.size() + 1);
            const std::size_t length = pick(other.size() - from + 1);
            out.insert(out.begin() + at, other.begin() + from, other.begin() + from + length);
            break;
        }
        case 6: { // cross over: this input's head, another seed's tail
            const Bytes& other = seeds[pick(seeds.size())];
            out.resize(at);
            out.insert(out.end(), other.begin() + pick(other.size() + 1), other.end());
            break;
        }
        default: // a number's digits
            if (!out.empty()) out[pick(out.size())] = std::uint8_t('0' + pick(10));
            break;
        }
    }
    if (out.size() > max_len) out.resize(max_len);
    return out;
}

bool read_file(const std::filesystem::path& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool number_option(std::string_view arg, std::string_view name, std::uint64_t& value) {
    if (!arg.starts_with(name)) return false;
    const std::string_view text = arg.substr(name.size());
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        std::fprintf(stderr, "fuzz: not a number: %.*s\n", int(arg.size()), arg.data());
        std::exit(2);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 0, seed = 1, max_len = 64 * 1024;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (number_option(arg, "--runs=", runs) || number_option(arg, "--seed=", seed) ||
            number_option(arg, "--max-len=", max_len))
            continue;
        std::error_code error;
        if (std::filesystem::is_directory(arg, error)) {
            std::vector<std::filesystem::path> found;
            for (const auto& entry : std::filesystem::directory_iterator(arg, error))
                if (entry.is_regular_file()) found.push_back(entry.path());
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.emplace_back(arg);
        }
    }

    const std::string name = std::filesystem::path(argv[0]).filename().string();
    std::snprintf(crash_file, sizeof crash_file, "fuzz-crash-%s", name.c_str());
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current_input);
    std::signal(SIGALRM, on_hang);

    std::vector<Bytes> seeds;
    for (const auto& file : files) {
        Bytes bytes;
        if (!read_file(file, bytes)) {
            std::fprintf(stderr, "fuzz: cannot read %s\n", file.c_str());
            return 2;
        }
        run_one(bytes);
        seeds.push_back(std::move(bytes));
    }
    if (seeds.empty() && runs > 0) seeds.emplace_back();

    std::mt19937_64 random(seed);
    for (std::uint64_t run = 0; run < runs; ++run) run_one(mutate(seeds, random, max_len));
    std::fprintf(stderr, "fuzz: %s: %zu seeds and %llu mutated inputs, no fault\n", name.c_str(), seeds.size(),
                 static_cast<unsigned long long>(runs));
    return 0;
}
