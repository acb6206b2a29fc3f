#pragma once
// The offscreen platform with one screen of a given size in device pixels.
#include <unistd.h>

#include <QString>
#include <cstdio>
#include <fstream>
#include <string>

namespace kestrel::ui::testing {

// Test processes run side by side and read the same file as they start, so
// each writes its own copy and renames it into place: a reader sees a whole
// file, never one that another process is halfway through writing.
inline QString offscreenPlatform(int width, int height) {
    const std::string path = std::string(KESTREL_TEST_BINARY_DIR "/offscreen-screen-") + std::to_string(width) + "x" +
                             std::to_string(height) + ".json";
    const std::string staged = path + "." + std::to_string(::getpid());
    std::ofstream(staged) << R"({"screens": [{"name": "Screen", "x": 0, "y": 0, "width": )" << width
                          << R"(, "height": )" << height << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    std::rename(staged.c_str(), path.c_str());
    return QStringLiteral("offscreen:configfile=") + QString::fromStdString(path);
}

}  // namespace kestrel::ui::testing
