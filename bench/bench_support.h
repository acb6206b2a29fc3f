#pragma once
// Small helpers shared by the benchmarks: timing, a scratch folder beside the
// build, and the closing line every benchmark prints.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::bench {

inline double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User and system processor time together.
inline double processorSeconds(const rusage& usage) {
    const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// For an even count, the mean of the two middle values.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A scratch folder on the same file system as the working directory (not a
// tmpfs), removed afterwards.
class Scratch {
public:
    explicit Scratch(const std::string& name) {
        std::string pattern = (std::filesystem::current_path() / (".bench-" + name + "-XXXXXX")).string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A window program's start, as the startup and reattach benchmarks time it.
struct Start {
    double seconds;
    long peakKiB;
    double cpuSeconds;  // user and system time of the whole run
};

// Runs the program with a pipe for its report (bench/startup/first_frame.h),
// which it is given as its last argument; the time runs from just before the
// exec to the report.
inline Start startReporting(std::vector<std::string> arguments) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) std::exit(1);
    arguments.push_back(std::to_string(pipe[1]));
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const auto begin = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::fcntl(pipe[1], F_SETFD, 0);  // the report's end stays open across exec
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    char report = 0;
    const bool painted = ::read(pipe[0], &report, 1) == 1;
    const auto end = std::chrono::steady_clock::now();
    ::close(pipe[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!painted || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s did not paint its window (status %d)\n", arguments[0].c_str(), status);
        std::exit(1);
    }
    return Start{std::chrono::duration<double>(end - begin).count(), usage.ru_maxrss, processorSeconds(usage)};
}

// Runs a program without a shell and waits for it; exits on failure.
inline void run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", arguments[0].c_str());
        std::exit(1);
    }
}

// The share of the host's processor time spent idle over the next interval.
inline double idleShare(std::chrono::milliseconds interval) {
    const auto sample = [] {
        std::ifstream stat("/proc/stat");
        std::string cpu;
        unsigned long long value = 0, total = 0, idle = 0;
        stat >> cpu;
        for (int field = 0; field < 8 && stat >> value; ++field) {
            total += value;
            if (field == 3 || field == 4) idle += value;  // idle, iowait
        }
        return std::pair{total, idle};
    };
    const auto [total0, idle0] = sample();
    std::this_thread::sleep_for(interval);
    const auto [total1, idle1] = sample();
    return total1 > total0 ? static_cast<double>(idle1 - idle0) / static_cast<double>(total1 - total0) : 1.0;
}

// Waits, up to `patience`, for a second in which at least `share` of the
// processor time is idle, so that both sides of a round start on a host that
// other work leaves alone; a CPU-bound side suffers far more from a busy host
// than one that waits on the disk. Returns the seconds waited.
inline double awaitQuietHost(double share = 0.6, std::chrono::seconds patience = std::chrono::seconds(60)) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < patience && idleShare(std::chrono::seconds(1)) < share) {
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Flushes a file and drops its pages from the page cache, so that the next
// read comes from the disk.
inline void evictFromPageCache(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

inline void report(const char* name, double ratio, double goal) {
    std::printf("%s: ratio=%.3f goal=%g\n", name, ratio, goal);
}

}  // namespace kestrel::bench
