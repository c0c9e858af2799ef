/*
 * Defines the run settings with their defaults: matching without an action or cache, one path per
 * line, first member kept.
 */
#include "base/settings.h"

int verbose = 0;
int vertical = STYLE_VERTICAL;
int null_separated = 0;
int one_name = 0;
int skip_empty = 0;
int name_failures = 0;
int summary_only = 0;
int one_file_system = 0;
int use_cache = 0;
const char* cache_file = nullptr;
int action = ACTION_NONE;
int dry_run = 0;
int keep_rule = KEEP_FIRST;
int keep_given = 0;
const char* const* reference_paths = nullptr;
int reference_count = 0;
const char* from_report = nullptr;
