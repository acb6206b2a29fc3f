#pragma once
// The slim accent bar that shows the progress of long work (an installation,
// a memory save) without a figure of its own.
class QProgressBar;
class QWidget;

namespace kestrel::ui {

QProgressBar* thinProgressBar(int width, QWidget* parent);

}  // namespace kestrel::ui
