// Engine tests run on a Qt main thread so that sessions, QProcess and QCoro
// coroutines behave as in the application. Note that QCoro 0.8's
// QCoro::waitFor never returns when the awaited task throws: await tasks that
// may fail through a wrapper that catches inside the coroutine.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/runtime_folders.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrel::testing::NoRuntimeFoldersLeft);
    return RUN_ALL_TESTS();
}
