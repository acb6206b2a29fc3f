#pragma once
// The application-wide look: the Fusion style with the theme's dark palette,
// style sheets for the standard widgets, and the icon theme.
class QApplication;

namespace kestrel::ui {

void applyApplicationStyle(QApplication& application);

}  // namespace kestrel::ui
