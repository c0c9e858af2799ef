// Run settings: set once by the driver from the command line, only read
// afterwards by every stage.
#pragma once

extern int verbose;   // 1: diagnostic lines on standard error ("-v")
extern int vertical;  // 1: one path per line ("-r", default); 0: one group per line ("-l")
