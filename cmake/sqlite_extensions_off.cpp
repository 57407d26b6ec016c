// SQLite's optional virtual-table extensions, left out of the executable.
//
// Debian builds its SQLite with the full-text search engines (FTS3/4 and
// FTS5), R*Tree, the dbstat and sqlite_stmt tables, and registers every one
// of them on each connection as it opens: functions, tokenizers and modules
// hashed into every fresh connection and freed again as it closes, about
// half of what opening a connection costs. kyt's stores use none of them. The
// executable defines the registration functions itself, as doing nothing,
// so the linker takes these and leaves the extensions' objects (and their
// relocated function tables) out of the program. A table of one of these
// kinds would then read as "no such module"; none of kyt's schemas has one.
// Should another SQLite build define these functions inside an object the
// executable needs anyway, the link fails on the duplicate definitions
// rather than running with both.
#include <sqlite3.h>

extern "C" {

int sqlite3Fts3Init(sqlite3*) { return SQLITE_OK; }
int sqlite3Fts5Init(sqlite3*) { return SQLITE_OK; }
int sqlite3RtreeInit(sqlite3*) { return SQLITE_OK; }
int sqlite3DbstatRegister(sqlite3*) { return SQLITE_OK; }
int sqlite3StmtVtabInit(sqlite3*) { return SQLITE_OK; }

}  // extern "C"
