#pragma once
// One quiet line under the library's content when the leftovers of
// interrupted work (staging folders, partial memory files) take more than a
// gigabyte; it names the command that lists them and moves them to the
// Trash. Measured off the main thread once the window has first painted,
// then whenever the library has changed on disk.
#include <QLabel>
#include <QPointer>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kestrel {
class VMLibrary;
}

namespace kestrel::ui {

class LeftoversNotice : public QLabel {
    Q_OBJECT

public:
    LeftoversNotice(VMLibrary& library, QWidget* parent = nullptr);

    // The sentence for leftovers of bytes in total.
    static QString sentence(std::uintmax_t bytes);
    // What the last measurement found; none before the first.
    std::optional<std::uintmax_t> measured() const { return measured_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void measureSoon();
    void show(std::uintmax_t bytes);

    QPointer<VMLibrary> library_;
    std::int64_t measuredRevision_ = -1;
    bool measuring_ = false;
    std::optional<std::uintmax_t> measured_;
};

}  // namespace kestrel::ui
