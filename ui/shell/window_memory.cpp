#include "ui/shell/window_memory.h"

#include <QEvent>
#include <QWidget>

#include "core/settings_store.h"

namespace kestrel::ui {

WindowMemory::WindowMemory(QWidget& window, SettingsStore& settings, std::string key)
    : QObject(&window), window_(window), settings_(settings), key_(std::move(key)) {
    if (const auto saved = settings_.value(key_))
        // Qt moves a window that would be off every screen back onto one.
        restored_ = window_.restoreGeometry(QByteArray::fromStdString(*saved));
    later_.setSingleShot(true);
    later_.setInterval(1000);
    connect(&later_, &QTimer::timeout, this, &WindowMemory::store);
    window_.installEventFilter(this);
}

void WindowMemory::store() {
    later_.stop();
    settings_.setValue(key_, window_.saveGeometry().toStdString());
}

bool WindowMemory::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &window_) return false;
    switch (event->type()) {
        case QEvent::Hide:
            // Once hidden a window no longer knows whether it was minimised.
            if (!window_.isMinimized()) store();
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
            if (window_.isVisible()) later_.start();
            break;
        default:
            break;
    }
    return false;
}

}  // namespace kestrel::ui
