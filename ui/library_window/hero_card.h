#pragma once
// The overview's opening card: the motto on a green-tinted gradient and the
// system artwork.
#include <QWidget>

namespace kestrel::ui {

class HeroCard : public QWidget {
    Q_OBJECT

public:
    explicit HeroCard(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestrel::ui
