#pragma once
// What a test starts ends with the test, what it started in turn included: a
// program the tests start runs as the leader of a process group of its own,
// and its end reaches every process of that group and every process below
// the leader, not the one pid. Each is signalled through a pidfd checked
// against the process it was found as, so a number reused meanwhile is never
// hit. The waits only bound a hang.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <optional>

namespace test_support {

// Makes a spawn with `attr` start the process as the leader of its own group.
void start_in_own_group(posix_spawnattr_t& attr);

// Ends the family of `leader` (a child of this process, leader of its own
// group): SIGTERM, SIGKILL to whatever is left after `grace` or keeps
// appearing, until none is left; then reaps the leader. The leader's wait
// status, unless it had been reaped before.
std::optional<int> end_family(pid_t leader, std::chrono::milliseconds grace);

}  // namespace test_support
