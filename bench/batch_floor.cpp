// The least a batch must do: THREADS threads take the recordings of LIST in
// turn, each inflates its recording through zlib's gzread as bench_zdrain
// does and writes as many bytes as girconv's outputs of it hold into
// OUTDIR, under their final names and with large writes; nothing is
// checked, named apart or renamed. -s syncs them all at the end with one
// syncfs. LIST holds a line a recording: its name and its movie's, save
// state's and SRAM's sizes in bytes (0: no such output).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

struct Recording {
    std::string name;
    unsigned long long sizes[3] = {};
};

constexpr std::size_t CHUNK = 256 * 1024;

bool writeOutput(int directory, const std::string& name, unsigned long long size, const char* chunk) {
    int fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    while (ok && size > 0) {
        std::size_t piece = size < CHUNK ? std::size_t(size) : CHUNK;
        ok = write(fd, chunk, piece) == ssize_t(piece);
        size -= piece;
    }
    return close(fd) == 0 && ok;
}

// Converts, as far as the floor goes, the recordings it takes; false when
// one failed.
bool work(const std::vector<Recording>& recordings, std::atomic<std::size_t>& next, int directory) {
    std::vector<char> chunk(CHUNK);
    const char* extensions[] = {".gmv", ".gst", ".srm"};
    for (std::size_t i = next.fetch_add(1); i < recordings.size(); i = next.fetch_add(1)) {
        const Recording& recording = recordings[i];
        gzFile file = gzopen(recording.name.c_str(), "rb");
        if (file == nullptr)
            return false;
        int got = 0;
        while ((got = gzread(file, chunk.data(), CHUNK)) > 0) {
        }
        if (gzclose(file) != Z_OK || got < 0)
            return false;
        std::string stem = recording.name.substr(0, recording.name.rfind('.'));
        for (int output = 0; output < 3; output++) {
            if (recording.sizes[output] > 0 &&
                !writeOutput(directory, stem + extensions[output], recording.sizes[output], chunk.data()))
                return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bool sync = false;
    unsigned threads = 1;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-'; arg++) {
        if (std::strcmp(argv[arg], "-s") == 0)
            sync = true;
        else if (std::strcmp(argv[arg], "-j") == 0 && arg + 1 < argc)
            threads = unsigned(std::strtoul(argv[++arg], nullptr, 10));
        else
            break;
    }
    if (argc - arg != 2 || threads == 0) {
        std::fputs("usage: bench_batch_floor [-s] [-j THREADS] LIST OUTDIR\n", stderr);
        return 255;
    }
    std::vector<Recording> recordings;
    FILE* list = std::fopen(argv[arg], "r");
    char name[4096];
    Recording each;
    while (list != nullptr &&
           std::fscanf(list, "%4095s %llu %llu %llu", name, &each.sizes[0], &each.sizes[1], &each.sizes[2]) == 4) {
        each.name = name;
        recordings.push_back(each);
    }
    if (list == nullptr || std::fclose(list) != 0 || recordings.empty()) {
        std::fprintf(stderr, "bench_batch_floor: %s: cannot read the list\n", argv[arg]);
        return 1;
    }
    int directory = open(argv[arg + 1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        std::fprintf(stderr, "bench_batch_floor: %s: cannot open\n", argv[arg + 1]);
        return 1;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; t++)
        running.emplace_back([&] {
            if (!work(recordings, next, directory))
                failed.store(true);
        });
    for (std::thread& thread : running)
        thread.join();
    if (failed.load()) {
        std::fputs("bench_batch_floor: a recording could not be read or written\n", stderr);
        return 1;
    }
    if (sync && syncfs(directory) != 0) {
        std::fputs("bench_batch_floor: cannot sync\n", stderr);
        return 1;
    }
    return close(directory) == 0 ? 0 : 1;
}
