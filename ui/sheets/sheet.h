#pragma once
// The base of the window-modal sheets: the theme's background and a fixed
// width; Escape cancels unless the sheet says it may not be dismissed.
#include <QDialog>

namespace kestrel::ui {

class Sheet : public QDialog {
    Q_OBJECT

public:
    Sheet(const QString& title, QWidget* parent);

    void reject() override;

protected:
    // Whether Escape, Cancel or the window's close button may dismiss it now.
    virtual bool dismissible() const { return true; }
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestrel::ui
