#pragma once
// The detail's four tab titles in a row; the selected one in the accent
// colour with a bar along its bottom edge.
#include <QAbstractButton>
#include <QWidget>
#include <array>

namespace kestrel::ui {

class DetailTabButton : public QAbstractButton {
    Q_OBJECT

public:
    DetailTabButton(const QString& title, QWidget* parent = nullptr);

    const QString& title() const { return title_; }
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Kept apart from the button's text, where "&" would make a shortcut.
    QString title_;
    bool selected_ = false;
};

class MachineDetailTabBar : public QWidget {
    Q_OBJECT

public:
    static constexpr std::array<const char*, 4> titles{"Overview", "Devices & network", "Snapshots", "Persistence"};

    explicit MachineDetailTabBar(QWidget* parent = nullptr);

    void setCurrent(const QString& title);

signals:
    void tabPressed(const QString& title);

private:
    std::array<DetailTabButton*, 4> buttons_{};
};

}  // namespace kestrel::ui
