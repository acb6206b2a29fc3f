#pragma once
// The offscreen platform with one screen of a given size in device pixels.
#include <QString>
#include <fstream>
#include <string>

namespace kestrel::ui::testing {

inline QString offscreenPlatform(int width, int height) {
    const std::string path = std::string(KESTREL_TEST_BINARY_DIR "/offscreen-screen-") + std::to_string(width) + "x" +
                             std::to_string(height) + ".json";
    std::ofstream(path) << R"({"screens": [{"name": "Screen", "x": 0, "y": 0, "width": )" << width << R"(, "height": )"
                        << height << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    return QStringLiteral("offscreen:configfile=") + QString::fromStdString(path);
}

}  // namespace kestrel::ui::testing
