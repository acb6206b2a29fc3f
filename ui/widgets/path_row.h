#pragma once
// One location setting: its title, a text field showing the path (the title
// is also its placeholder) and "Choose…", which asks a panel for the path.
// A path that names nothing (or a file where a folder belongs, and the other
// way round) is flagged under the field as soon as it is shown or typed.
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrel::ui {

class PathRow : public QWidget {
    Q_OBJECT

public:
    using Chooser = std::function<std::optional<std::filesystem::path>()>;
    enum class Kind { file, folder };

    // The field and the button are named "path-<key>" and "choose-<key>".
    // The note under it is "missing-<key>".
    PathRow(const QString& key, const QString& title, const QString& value, Chooser chooser, Kind kind = Kind::file,
            QWidget* parent = nullptr);

    // What is wrong with the path as a location of its kind; empty when it is
    // fine or empty.
    static QString problem(const QString& path, Kind kind);

    QString value() const;

signals:
    // Typed or chosen; a cancelled panel changes nothing.
    void changed(const QString& value);

private:
    void flag();

    QLineEdit* field_;
    QLabel* note_;
    Chooser chooser_;
    Kind kind_;
};

}  // namespace kestrel::ui
