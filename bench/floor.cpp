// The least any converter must do: inflates a recording through zlib's gzread
// as bench_zdrain does, then writes as many bytes as girconv's outputs hold
// into floor.gmv, floor.gst and floor.srm in the current directory, with
// large writes; -s also syncs the three files and the directory.
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace {

char chunk[256 * 1024];

bool writeOutput(const char* name, unsigned long long size, bool sync) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    while (ok && size > 0) {
        std::size_t piece = size < sizeof chunk ? std::size_t(size) : sizeof chunk;
        ok = write(fd, chunk, piece) == ssize_t(piece);
        size -= piece;
    }
    ok = ok && (!sync || fsync(fd) == 0);
    return close(fd) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    bool sync = argc > 1 && argv[1][0] == '-' && argv[1][1] == 's' && argv[1][2] == '\0';
    int arg = sync ? 2 : 1;
    if (argc - arg != 4) {
        std::fputs("usage: bench_floor [-s] FILE MOVIE-BYTES SAVE-STATE-BYTES SRAM-BYTES\n", stderr);
        return 255;
    }
    gzFile file = gzopen(argv[arg], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "bench_floor: %s: cannot open\n", argv[arg]);
        return 1;
    }
    int got = 0;
    while ((got = gzread(file, chunk, sizeof chunk)) > 0) {
    }
    if (gzclose(file) != Z_OK || got < 0) {
        std::fprintf(stderr, "bench_floor: %s: cannot read\n", argv[arg]);
        return 1;
    }

    const char* names[] = {"floor.gmv", "floor.gst", "floor.srm"};
    for (int i = 0; i < 3; i++) {
        if (!writeOutput(names[i], std::strtoull(argv[arg + 1 + i], nullptr, 10), sync)) {
            std::fprintf(stderr, "bench_floor: %s: cannot write\n", names[i]);
            return 1;
        }
    }
    if (sync) {
        int directory = open(".", O_RDONLY);
        if (directory < 0 || fsync(directory) != 0 || close(directory) != 0) {
            std::fputs("bench_floor: cannot sync the directory\n", stderr);
            return 1;
        }
    }
    return 0;
}
