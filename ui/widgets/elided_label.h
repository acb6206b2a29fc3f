#pragma once
// A one-line label that gives way to its neighbours: narrower than its text,
// it ends the text with an ellipsis and offers the whole text as its tooltip.
// text() stays the whole text, and so does its accessible name.
#include <QLabel>

namespace kestrel::ui {

class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    // Whether the text is cut at the label's current width.
    bool isElided() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateTip();
};

// A themed ElidedLabel, as textLabel() makes a plain one.
ElidedLabel* elidedLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);

}  // namespace kestrel::ui
