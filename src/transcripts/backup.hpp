// Transcript backups to the object store.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

namespace backup {

// The process id of the backup's running child (compressor or upload), 0 when none.
inline std::atomic<pid_t> RUNNING{0};

// Starts the backup schedule (automatic mode only).
void schedule(const std::string& state_dir);

}  // namespace backup
