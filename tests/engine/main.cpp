// Engine tests run on a Qt main thread so that sessions, QProcess and QCoro
// coroutines behave as in the application. Await a task with QCoro::waitFor.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
