// Where a group's one syncfs pays against an fsync of each of its files:
// for groups of 1 to 512 sets of three files (40 KB, 150 KB and 8 KB, as a
// small recording's outputs), written into DIR with their writeback
// started, as girconv starts it, the time of an fsync of each file against
// one syncfs of the file system, the two in turn, ROUNDS times; with -p MIB,
// another file of MIB MiB is written and left unsynced before each, as
// another program's data would be. Prints, for each group, the median of
// the ratios fsync ÷ syncfs paired within a round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t SIZES[] = {40000, 150000, 8000};
constexpr std::size_t GROUPS[] = {1, 4, 16, 32, 64, 128, 256, 512};

bool writeFile(int directory, const std::string& name, std::size_t size, const std::vector<char>& bytes, int& fd) {
    fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    for (std::size_t done = 0; done < size;) {
        std::size_t piece = std::min(size - done, bytes.size());
        if (write(fd, bytes.data(), piece) != ssize_t(piece))
            return false;
        done += piece;
    }
    return true;
}

// One sample: the group written, then the other program's file, then the
// sync timed; everything synced and removed after, untimed. Seconds, or a
// negative number when a call failed.
double sample(int directory, std::size_t sets, bool eachFile, std::size_t pendingMib, const std::vector<char>& bytes) {
    std::vector<int> files;
    std::vector<std::string> names;
    bool ok = true;
    for (std::size_t set = 0; set < sets && ok; set++) {
        for (std::size_t size : SIZES) {
            int fd = -1;
            names.push_back("set-" + std::to_string(set) + "-" + std::to_string(size));
            ok = writeFile(directory, names.back(), size, bytes, fd) && ok;
            if (fd >= 0) {
                files.push_back(fd);
                ok = sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 && ok;
            }
        }
    }
    int other = -1;
    if (pendingMib > 0) {
        names.push_back("other");
        ok = writeFile(directory, "other", pendingMib << 20, bytes, other) && ok;
    }
    auto started = std::chrono::steady_clock::now();
    if (eachFile) {
        for (int fd : files)
            ok = fsync(fd) == 0 && ok;
    } else {
        ok = syncfs(directory) == 0 && ok;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ok = syncfs(directory) == 0 && ok;
    for (int fd : files)
        ok = close(fd) == 0 && ok;
    if (other >= 0)
        ok = close(other) == 0 && ok;
    for (const std::string& name : names)
        ok = unlinkat(directory, name.c_str(), 0) == 0 && ok;
    ok = syncfs(directory) == 0 && ok;
    return ok ? seconds : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::size_t pendingMib = 0;
    int arg = 1;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        if (std::strcmp(argv[arg], "-n") == 0)
            rounds = std::atoi(argv[arg + 1]);
        else if (std::strcmp(argv[arg], "-p") == 0)
            pendingMib = std::size_t(std::atol(argv[arg + 1]));
        else
            break;
    }
    if (arg + 1 != argc || rounds < 1) {
        std::fputs("usage: bench_sync_crossover [-n ROUNDS] [-p MIB] DIR\n", stderr);
        return 2;
    }
    int directory = open(argv[arg], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        std::perror(argv[arg]);
        return 1;
    }
    std::vector<char> bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); i++)
        bytes[i] = char(i * 2654435761u >> 24);
    std::printf("sets files  fsync each ms  syncfs ms  fsync each / syncfs (median of %d paired)\n", rounds);
    for (std::size_t sets : GROUPS) {
        std::vector<double> each, whole, ratios;
        for (int round = 0; round < rounds; round++) {
            // the two in turn, each first in every other round
            bool eachFirst = round % 2 == 0;
            double first = sample(directory, sets, eachFirst, pendingMib, bytes);
            double second = sample(directory, sets, !eachFirst, pendingMib, bytes);
            if (first < 0 || second < 0) {
                std::perror("bench_sync_crossover");
                return 1;
            }
            double eachTime = eachFirst ? first : second;
            double wholeTime = eachFirst ? second : first;
            each.push_back(eachTime);
            whole.push_back(wholeTime);
            ratios.push_back(eachTime / wholeTime);
        }
        std::printf("%4zu %5zu %14.2f %10.2f %8.2f\n", sets, 3 * sets, median(each) * 1000, median(whole) * 1000,
                    median(ratios));
        std::fflush(stdout);
    }
    return 0;
}
