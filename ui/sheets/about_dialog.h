#pragma once
// The About panel: the mark, the name, the version, two lines of credits,
// the licence and a link to the project's website.
#include <filesystem>

#include "ui/sheets/sheet.h"

namespace kestrel::ui {

class Pick;

class AboutDialog : public Sheet {
    Q_OBJECT

public:
    static constexpr const char* name = "Kestrel VM";
    static constexpr const char* version = KESTREL_VERSION;
    static constexpr const char* credits[] = {"Your systems. Your space.", "Linux \u00B7 x86_64 and ARM64"};

    static constexpr const char* license = KESTREL_LICENSE;

    AboutDialog(const std::filesystem::path& resources, Pick& pick, QWidget* parent);
};

}  // namespace kestrel::ui
