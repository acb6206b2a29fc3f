// The interface has no code of its own; this unit gives moc a place to build
// its signals and meta-object.
#include "engine/session.h"
