#pragma once
// One location setting: its title, a text field showing the path (the title
// is also its placeholder) and "Choose…", which asks a panel for the path.
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

class QLineEdit;
class QPushButton;

namespace kestrel::ui {

class PathRow : public QWidget {
    Q_OBJECT

public:
    using Chooser = std::function<std::optional<std::filesystem::path>()>;

    // The field and the button are named "path-<key>" and "choose-<key>".
    PathRow(const QString& key, const QString& title, const QString& value, Chooser chooser, QWidget* parent = nullptr);

    QString value() const;

signals:
    // Typed or chosen; a cancelled panel changes nothing.
    void changed(const QString& value);

private:
    QLineEdit* field_;
    Chooser chooser_;
};

}  // namespace kestrel::ui
