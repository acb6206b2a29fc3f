#pragma once
// Whether this host may get a new macOS machine: the native engine decides,
// in its own words, before anything is written. The new-machine sheet and
// the command line's create both ask it.
namespace kestrel {

namespace hv {
class Backend;
}

// Throws the engine's error when it cannot run macOS guests on this host.
void requireMacGuests(const hv::Backend& backend);
// Whether it can: the views offer macOS only where it runs.
bool macGuestsRunHere(const hv::Backend& backend);

}  // namespace kestrel
