// Reads a file through zlib's gzip interface and discards the bytes: the floor
// for anything that must inflate the same input.
#include <cstdio>

#include <zlib.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_zdrain FILE\n", stderr);
        return 255;
    }
    gzFile file = gzopen(argv[1], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "bench_zdrain: %s: cannot open\n", argv[1]);
        return 1;
    }
    static char chunk[256 * 1024];
    int got = 0;
    while ((got = gzread(file, chunk, sizeof chunk)) > 0) {
    }
    int closed = gzclose(file);
    if (got < 0 || closed != Z_OK) {
        std::fprintf(stderr, "bench_zdrain: %s: cannot read\n", argv[1]);
        return 1;
    }
    return 0;
}
