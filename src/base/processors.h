// The processors this process may run on, for choosing thread counts.
#pragma once

// The processors the process may run on now (taskset, cpusets), else those
// online; at least 1.
int processors_allowed();
