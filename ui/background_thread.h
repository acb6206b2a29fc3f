#pragma once
// A thread for work done ahead while the window starts, which never takes
// the processor from the window's thread when the two must share one.
#include <pthread.h>

#include <functional>

namespace kestrel::ui {

class BackgroundThread {
public:
    // Runs work at once, on a thread of its own.
    explicit BackgroundThread(std::function<void()> work);
    // Waits for the work to end.
    ~BackgroundThread();
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    // Waits for the work to end; then returns at once.
    void finish();

private:
    static void* run(void* self);

    std::function<void()> work_;
    pthread_t thread_{};
    bool running_ = false;
};

}  // namespace kestrel::ui
