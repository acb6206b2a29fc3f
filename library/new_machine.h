#pragma once
// The creation of a new machine's bundle, shared by the new-machine sheet and
// the command line's create. Blocking (it reads the installation medium's
// file tree and writes the disk): run it off the main thread.
namespace kestrel {

struct HostFacts;
struct Machine;
class MachineStore;

// Refuses an installation medium that plainly belongs to another
// architecture than the machine's before anything is written, then creates
// the bundle with the store (which validates again).
void createMachine(const MachineStore& store, const Machine& machine, const HostFacts& host);

}  // namespace kestrel
