// Library tests run the controller on a Qt main thread, as the application
// does.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/runtime_folders.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrel::testing::NoRuntimeFoldersLeft);
    return RUN_ALL_TESTS();
}
