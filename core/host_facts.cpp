/*
 * Samples the processors, memory, architecture and KVM access at the moment of the call, and words
 * the reason when KVM cannot be used.
 */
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
    // Opening the device tests real access for this process; the descriptor is not kept.
    const int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    facts.kvmUsable = kvm >= 0;
    if (kvm >= 0) close(kvm);
    // A successful open already proves that the device exists, so access() is asked only after a
    // failed one, to tell missing from forbidden.
    facts.kvmPresent = facts.kvmUsable || access("/dev/kvm", F_OK) == 0;
    return facts;
}

std::string HostFacts::kvmProblem() const {
    if (kvmUsable) return {};
    if (!kvmPresent)
        return "This computer offers no hardware virtualization (KVM): /dev/kvm is missing. Turn on virtualization "
               "in the computer's firmware settings, or load the kvm module.";
    return "You may not use hardware virtualization (KVM) yet. Ask an administrator to add you to the kvm group, "
           "then log in again.";
}

}  // namespace kestrel
