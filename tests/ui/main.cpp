// Interface tests run on Qt's offscreen platform with the application's own
// style, as the application sets it up.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/application_style.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    kestrel::ui::applyApplicationStyle(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
