#include "session/Termtypexterm.h"

xterm::xterm(TermWindow *window, const _conprofile *profile)
{
    Init(window, profile);
}

void xterm::Start(const TermStart &start)
{
    // A restart keeps an inherited size unless it is the other family's default.
    AllocateBuffers(start, start.lastRow ? start.lastRow : 24, start.lastRow ? start.lastRow : 23,
                    start.lastColumn ? start.lastColumn : 79);
}
