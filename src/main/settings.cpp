/*
 * Gives both output settings the values kept when no option sets them.
 */
#include "main/settings.h"

int verbose = 0;
int vertical = 1;
