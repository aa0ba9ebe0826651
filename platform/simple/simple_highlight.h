// The extension's own `highlight`, registered on every connection that gets the `simple` tokenizer.
#pragma once

#include <sqlite3ext.h>

// Registers the auxiliary function `highlight` with the connection's full-text module. Registered after
// the module's own, it is the one every statement of that connection calls.
int registerSimpleHighlight(fts5_api* fts5);
