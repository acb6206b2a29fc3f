#pragma once
// The sound server of the user's session that guests play through: PulseAudio
// (or PipeWire's PulseAudio service) when one answers on its socket, else
// PipeWire, else none. Asked at each start, since the session's server may
// come and go; a server that goes away while a guest runs only silences it.
#include "core/guest_hardware.h"

namespace kestrel {

SoundServer findSoundServer();

// Where the guests' sound goes, as the devices tab says it.
std::string soundDestination(SoundServer server);

}  // namespace kestrel
