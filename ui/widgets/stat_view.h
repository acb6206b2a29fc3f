#pragma once
// A statistic tile: a small caption with its symbol, a large value and a
// subtitle, on a rounded surface that stretches to the width it is given.
#include <QString>
#include <QWidget>

namespace kestrel::ui {

class StatView : public QWidget {
    Q_OBJECT

public:
    StatView(QString title, QString symbol, QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    const QString& value() const { return value_; }
    const QString& subtitle() const { return subtitle_; }
    void setValue(const QString& value, const QString& subtitle);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return QSize(160, sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_, symbol_, value_, subtitle_;
};

}  // namespace kestrel::ui
