#include "library/signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace kestrel {

namespace {

int pipeEnds[2] = {-1, -1};

void forward(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &number, 1);
    errno = saved;
}

void ignore(int) {}

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

SignalPipe::SignalPipe(QObject* parent) : QObject(parent) {
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not watch for signals");
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char number;
        while (::read(pipeEnds[0], &number, 1) == 1) emit received(number);
    });
    handle(SIGINT, forward);
    handle(SIGTERM, forward);
    handle(SIGHUP, forward);
    // Output to a reader that has gone (`kestrel-vm run … | head -1`) fails
    // instead of ending the process, and with it every guest it runs. A
    // handler, not SIG_IGN: engine processes do not inherit it.
    handle(SIGPIPE, ignore);
}

SignalPipe::~SignalPipe() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) handle(signal, SIG_DFL);
    delete notifier_;
    for (int& end : pipeEnds) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

}  // namespace kestrel
