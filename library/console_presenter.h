#pragma once
// How the controller shows a native guest's console without knowing about
// windows: the user interface implements this; without one (headless, the
// command line) consoles are simply not shown.
#include "core/uuid.h"

namespace kestrel {

struct Machine;
class Session;

class ConsolePresenter {
public:
    virtual ~ConsolePresenter() = default;
    // Opens, centres and raises a console for the machine's live session, or
    // raises the console already open for it: the presenter alone knows
    // which are open. The window stays with the presenter until close() is
    // called for the id.
    virtual void open(const Machine& machine, Session& session) = 0;
    virtual void bringToFront(const UUID& machine) = 0;
    // Closes the machine's console; nothing when none is open.
    virtual void close(const UUID& machine) = 0;
};

}  // namespace kestrel
