#pragma once
// The application's mark: the image "Brand.png" from the application's data
// folder when it is there and readable, else an accent tile with the stacked
// squares. The file is looked at every time the mark is drawn.
#include <QWidget>
#include <filesystem>

namespace kestrel::ui {

class AppMark : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* brandFile = "Brand.png";

    AppMark(int size, std::filesystem::path resources, QWidget* parent = nullptr);

    static void paint(QPainter& painter, const QRectF& square, const std::filesystem::path& resources);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::filesystem::path resources_;
};

}  // namespace kestrel::ui
