// The thread that writes what store_put queues (writer.cpp): asked for
// once the store is open and started at the first entry, stopped
// (everything queued written) before the store closes. Without it
// store_put writes at once.
#pragma once

void writer_start();
void writer_stop();
