#pragma once
// Lists built from one widget a row (forwards, USB devices, snapshots).
class QLayout;

namespace kestrel::ui {

// Takes every row out of the layout at once and deletes the widgets later:
// the button being clicked may be one of them, and deleting it inside its
// own click would pull it from under Qt.
void removeRows(QLayout& rows);

}  // namespace kestrel::ui
