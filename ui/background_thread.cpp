#include "ui/background_thread.h"

#include <sched.h>

namespace kestrel::ui {

// A batch thread is never woken in preference to a running one, so starting
// or waking it does not interrupt the window's thread; otherwise it gets its
// fair share like any other.
BackgroundThread::BackgroundThread(std::function<void()> work) : work_(std::move(work)) {
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    sched_param priority{};
    priority.sched_priority = 0;
    ::pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    ::pthread_attr_setschedpolicy(&attributes, SCHED_BATCH);
    ::pthread_attr_setschedparam(&attributes, &priority);
    running_ = ::pthread_create(&thread_, &attributes, &BackgroundThread::run, this) == 0;
    ::pthread_attr_destroy(&attributes);
    // Where batch scheduling is refused, an ordinary thread does the work.
    if (!running_) running_ = ::pthread_create(&thread_, nullptr, &BackgroundThread::run, this) == 0;
    if (!running_) work_();
}

BackgroundThread::~BackgroundThread() { finish(); }

void BackgroundThread::finish() {
    if (!running_) return;
    ::pthread_join(thread_, nullptr);
    running_ = false;
}

void* BackgroundThread::run(void* self) {
    static_cast<BackgroundThread*>(self)->work_();
    return nullptr;
}

}  // namespace kestrel::ui
