// The command-line tests run a Qt main thread, as the instance does, and keep
// the tool settings of every kestrel-vm they start in a folder of their own:
// QSettings fixes its folder when first used, so it is set before anything.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/cli/settings_home.h"
#include "tests/core/temporary_directory.h"
#include "tests/support/runtime_folders.h"

int main(int argc, char** argv) {
    kestrel::testing::TemporaryDirectory settings;
    kestrel::testing::settingsHome = settings.path();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(settings.path().string()));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kestrel::testing::NoRuntimeFoldersLeft);
    return RUN_ALL_TESTS();
}
