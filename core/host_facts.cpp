#include "core/host_facts.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestrel {

HostFacts HostFacts::current() {
    HostFacts facts;
    facts.activeCPUs = sysconf(_SC_NPROCESSORS_ONLN);
    facts.physicalMemory =
        static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
#if defined(__aarch64__)
    facts.architecture = GuestArchitecture::arm64;
#elif defined(__i386__)
    facts.architecture = GuestArchitecture::x86;
#else
    facts.architecture = GuestArchitecture::x86_64;
#endif
    const int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    facts.kvmUsable = kvm >= 0;
    if (kvm >= 0) close(kvm);
    return facts;
}

}  // namespace kestrel
