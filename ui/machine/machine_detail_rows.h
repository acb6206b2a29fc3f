#pragma once
// The label–value rows the detail's tabs list: the label muted in a fixed
// leading column, the value beside it as selectable text. Each value label is
// named "info" + its key, so that it can be read back.
#include <QWidget>
#include <map>

class QGridLayout;
class QLabel;

namespace kestrel::ui {

class InfoRows : public QWidget {
    Q_OBJECT

public:
    explicit InfoRows(QWidget* parent = nullptr);

    void add(const QString& key, const QString& label);
    void setValue(const QString& key, const QString& value);
    void setRowVisible(const QString& key, bool visible);
    // A muted caption spanning both columns, placed after the rows added so far.
    QLabel* addCaption(const QString& key);

private:
    struct Row {
        QLabel* label;
        QLabel* value;
    };
    QGridLayout* grid_;
    std::map<QString, Row> rows_;
};

// Section text in the detail: 12 pt white, selectable and wrapping.
QLabel* selectableText(const QString& text, const QColor& colour, QWidget* parent);

}  // namespace kestrel::ui
