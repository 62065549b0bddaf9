// Runs one command and prints its wall time in seconds, its peak resident
// set in KiB and its exit status, from wait4; with -c, then the CPU time
// it took, user and system, in seconds.
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Forks a child that alone changes directory and redirects stdout, then becomes the command, while
// the parent times it from before the fork until it is reaped. The result line goes to the
// parent's own stdout, and the command's failure shows only there: main still returns 0.
int main(int argc, char** argv) {
    const char* directory = nullptr;
    const char* output = nullptr;
    bool cpu = false;
    int arg = 1;
    // -c has to precede -C and -o, as the next loop takes its options in pairs.
    for (; arg < argc && std::strcmp(argv[arg], "-c") == 0; arg++)
        cpu = true;
    for (; arg + 1 < argc && argv[arg][0] == '-'; arg += 2) {
        if (std::strcmp(argv[arg], "-C") == 0)
            directory = argv[arg + 1];
        else if (std::strcmp(argv[arg], "-o") == 0)
            output = argv[arg + 1];
        else
            break;
    }
    if (arg >= argc || argv[arg][0] == '-') {
        std::fputs("usage: bench_measure [-c] [-C DIRECTORY] [-o STDOUT] COMMAND [ARGUMENT...]\n", stderr);
        return 255;
    }

    timespec start{};
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child < 0) {
        std::perror("bench_measure: fork");
        return 1;
    }
    if (child == 0) {
        // Done before the open below, so a relative -o path is resolved inside DIRECTORY.
        if (directory != nullptr && chdir(directory) != 0)
            _exit(126);
        if (output != nullptr) {
            int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(126);
            (void)close(fd);
        }
        // Returns only on failure; 127 is then printed as the command's status.
        execvp(argv[arg], argv + arg);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("bench_measure: wait4");
        return 1;
    }
    timespec end{};
    (void)clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond difference may be negative: 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
    double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    // Death by a signal is told as 128 plus its number, so SIGKILL (9) prints 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux reports ru_maxrss in KiB
    double used = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (cpu)
        std::printf("%.6f %ld %d %.6f\n", seconds, usage.ru_maxrss, code, used);
    else
        std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
    return 0;
}
