#pragma once
// A small sheet that asks for one name: a heading, a caption, the field, a
// line that says in place why a name is refused, and Cancel beside the
// confirming button. The snapshot and duplicate sheets are this sheet with
// their own words.
#include <optional>
#include <string>

#include "ui/sheets/sheet.h"

class QLabel;
class QLineEdit;

namespace kestrel::ui {

struct NameSheetWords {
    QString title;  // the window's title
    QString heading;
    QString caption;
    QString fieldName;          // object names: <fieldName>Field and <fieldName>Error
    QString accessibleName;     // of the field
    QString confirm;            // the confirming button's title
    QString rule;               // said when a typed name is out of bounds
    bool emptyAllowed = false;  // an empty field then stands for no name
};

class NameSheet : public Sheet {
    Q_OBJECT

public:
    NameSheet(const NameSheetWords& words, QWidget* parent);

    QLineEdit& field() const { return *name_; }

    // Refuses a typed name outside the bounds of a name (1–100 characters,
    // one of them visible), saying so in place.
    void accept() override;

signals:
    // The name typed, or nothing for an empty field where that is allowed.
    void named(const std::optional<std::string>& name);

private:
    QLineEdit* name_;
    QLabel* error_;
    QString rule_;
    bool emptyAllowed_;
};

}  // namespace kestrel::ui
