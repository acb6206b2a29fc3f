#pragma once
// The row above the detail area: "Workspace" or "Machine", the search field
// (only on the overview) and "New machine". With a folded title bar the
// window's own buttons follow at the right end.
#include <QWidget>

class QLabel;
class QLineEdit;
class QHBoxLayout;

namespace kestrel::ui {

class CapsuleButton;

class TopBar : public QWidget {
    Q_OBJECT

public:
    explicit TopBar(QWidget* parent = nullptr);

    // Overview: caption "Workspace" and the search field; else "Machine".
    void showOverview(bool overview);
    QString query() const;
    // After the controls already there, in the row and in the Tab order.
    void addTrailing(QWidget* widget);
    // Puts the keyboard in the search field, its text selected.
    void focusSearch();

signals:
    void queryChanged(const QString& query);
    void newMachineRequested();

private:
    QLabel* caption_;
    QWidget* search_;
    QLineEdit* field_;
    CapsuleButton* newMachine_;
    QHBoxLayout* row_;
};

}  // namespace kestrel::ui
