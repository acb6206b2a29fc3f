// Interface tests run on Qt's offscreen platform with the application's own
// style, as the application sets it up. Its one screen is a common desktop
// screen, 1920 × 1200, unless a test starts the binary with a platform of its
// own (a scale factor, another screen).
#include <gtest/gtest.h>

#include <QApplication>
#include <csignal>

#include "tests/support/runtime_folders.h"
#include "tests/ui/offscreen_screen.h"
#include "ui/widgets/application_style.h"

int main(int argc, char** argv) {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() || platform == "offscreen")
        qputenv("QT_QPA_PLATFORM", kestrel::ui::testing::offscreenPlatform(1920, 1200).toUtf8());
    // A peer that hangs up is an error on the write, not the end of the
    // process: the application ignores SIGPIPE too (SignalPipe).
    std::signal(SIGPIPE, SIG_IGN);
    QApplication application(argc, argv);
    kestrel::ui::applyApplicationStyle(application);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrel::testing::NoRuntimeFoldersLeft);
    return RUN_ALL_TESTS();
}
