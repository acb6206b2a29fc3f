#pragma once
// Turns a stored macOS or Linux machine into the virtual hardware of an hv
// backend, and gives a new macOS machine its platform identity from its
// restore image. The backend and the host facts come from the caller, which
// owns them for the process.
#include <QCoro/QCoroTask>
#include <memory>

#include "core/host_facts.h"
#include "core/machine.h"
#include "core/machine_store.h"
#include "engine/hv/configuration.h"

namespace kestrel::NativeEngine {

// The validated hardware of the machine, for backend. Throws VMError (host
// and machine checks, missing shared folder, unusable Mac platform files) or
// the file system's and the backend's own errors.
hv::Configuration configuration(const Machine& machine, const MachineStore& store, std::shared_ptr<hv::Backend> backend,
                                const HostFacts& host);

// The Linux machine's own firmware variable store, copied from the
// firmware's template (64 MiB for ARM64, made durable) when it has none yet.
// Blocking: the controller calls it on a worker thread before configuration,
// which then finds the store made.
hv::EFIVariableStore variableStore(const Machine& machine, const MachineStore& store, hv::Backend& backend);

// Writes AuxiliaryStorage, MachineIdentifier and, last, HardwareModel into the
// bundle of a macOS machine that has none yet; raises the machine's CPUs and
// memory to the image's minimums and saves it. A prepared bundle is left as
// it is. The machine must outlive the returned task.
QCoro::Task<> prepareMac(Machine& machine, const MachineStore& store, std::shared_ptr<hv::Backend> backend,
                         HostFacts host);

}  // namespace kestrel::NativeEngine
