#pragma once
// The built-in guide: numbered sections of static text, three links to
// outside pages, and "Done".
#include "ui/sheets/sheet.h"

namespace kestrel::ui {

class Pick;

class HelpSheet : public Sheet {
    Q_OBJECT

public:
    HelpSheet(Pick& pick, QWidget* parent);

private:
    QWidget* sections();

    Pick& pick_;
};

}  // namespace kestrel::ui
