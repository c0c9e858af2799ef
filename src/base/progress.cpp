/*
 * The single shared instance, with its counters starting at zero.
 */
#include "base/progress.h"

progress_counts progress;
