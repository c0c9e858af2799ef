// The --json style of report_reader.h: the document read from the
// report's input (report_input.h) from its first byte on.
#pragma once

#include "from/report_reader.h"

// Reads the document to the end of the input, giving its groups to `sink`
// and its "keep" rule to `info`. Returns 1, 0 (the failure kept by the
// input) or -1 (the sink stopped it), as read_report does.
int read_json_report(const report_sink& sink, report_info* info);
