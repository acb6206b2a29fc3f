#pragma once
// The About panel: the mark, the name, the version and two lines of credits.
#include <filesystem>

#include "ui/sheet.h"

namespace kestrel::ui {

class AboutDialog : public Sheet {
    Q_OBJECT

public:
    static constexpr const char* name = "Kestrel VM";
    static constexpr const char* version = KESTREL_VERSION;
    static constexpr const char* credits[] = {"Your systems. Your space.", "Linux \u00B7 x86_64 and ARM64"};

    AboutDialog(const std::filesystem::path& resources, QWidget* parent);
};

}  // namespace kestrel::ui
