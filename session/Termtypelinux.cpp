#include "session/Termtypelinux.h"

linux::linux(TermWindow *window, const _conprofile *profile)
{
    Init(window, profile);
}

void linux::Start(const TermStart &start)
{
    // A restart keeps an inherited size unless it is the other family's default.
    AllocateBuffers(start, start.lastRow ? start.lastRow : 23, start.lastRow ? start.lastRow : 24,
                    start.lastColumn ? start.lastColumn : 79);
}
