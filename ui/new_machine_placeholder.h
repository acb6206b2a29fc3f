#pragma once
// Holds the new-machine sheet's place: it shows the preselected system and
// closes with "Cancel", which ends the library's new-machine request.
#include "core/machine.h"
#include "ui/sheet.h"

namespace kestrel::ui {

class NewMachinePlaceholder : public Sheet {
    Q_OBJECT

public:
    NewMachinePlaceholder(GuestOS os, QWidget* parent);

    GuestOS os() const { return os_; }

private:
    GuestOS os_;
};

}  // namespace kestrel::ui
