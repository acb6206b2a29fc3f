// The console when its client library cannot be had: it ends with the
// sentence that says what to install, without touching the display's socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSignalSpy>
#include <cerrno>
#include <cstring>

#include "tests/core/temporary_directory.h"
#include "ui/console/console_connection.h"

namespace kestrel::ui {
namespace {

// A client library file name the console cannot use, with a label that becomes part of the test's
// name.
struct Unusable {
    const char* what;
    const char* fileName;
};

class ConsoleWithoutClientLibrary : public ::testing::TestWithParam<Unusable> {};

TEST_P(ConsoleWithoutClientLibrary, SaysWhatToInstallAndNeverConnects) {
    kestrel::testing::TemporaryDirectory directory;
    const std::filesystem::path path = directory.path() / "vnc.sock";
    // The socket really listens, so an attempt to connect would succeed and wait in its queue. It
    // is non-blocking so that the accept at the end returns at once.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    // The connection's thread starts here, before the spy exists, yet ended cannot be missed: it
    // is queued to this thread and delivered only once wait() runs the event loop.
    ConsoleConnection connection(path, nullptr, GetParam().fileName);
    QSignalSpy ended(&connection, &ConsoleConnection::ended);
    ASSERT_TRUE(ended.wait(10000));
    const QString sentence =
        QStringLiteral("The console needs the libvncclient1 package. Install it and open the console again.");
    EXPECT_EQ(ended.front().front().toString(), sentence);
    EXPECT_EQ(connection.advice(), sentence);
    EXPECT_TRUE(connection.hasEnded());
    EXPECT_TRUE(connection.frameSize().isEmpty());
    // Input after the end goes nowhere and harms nothing.
    connection.sendKey(0x61, 30, true);
    connection.sendPointer(QPoint(5, 5), ConsoleConnection::left);

    // An empty queue gives -1 with EAGAIN; a connection made at any point during the test would
    // give a descriptor instead.
    EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

// The first file cannot be found; the second loads but lacks the client's functions. Both must end
// in the same sentence.
INSTANTIATE_TEST_SUITE_P(Libraries, ConsoleWithoutClientLibrary,
                         ::testing::Values(Unusable{"missing", "libvncclient.so.404"},
                                           Unusable{"without_its_functions", "libc.so.6"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kestrel::ui
