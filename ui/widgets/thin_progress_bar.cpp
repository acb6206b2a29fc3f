/*
 * Builds a text-free progress bar of fixed height, its chunk filled with the theme's accent.
 */
#include "ui/widgets/thin_progress_bar.h"

#include <QProgressBar>

#include "ui/widgets/theme.h"

namespace kestrel::ui {

QProgressBar* thinProgressBar(int width, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setTextVisible(false);
    // The style sheet's radius of 3 is half this height, so the ends are semicircles.
    bar->setFixedSize(width, 6);
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255, 255, 255, 20); border: none; "
                                      "border-radius: 3px; } QProgressBar::chunk { background: %1; "
                                      "border-radius: 3px; }")
                           .arg(Theme::accent.name()));
    return bar;
}

}  // namespace kestrel::ui
